// The plain readers of agents whose sessions are JSON Lines logs: Copilot,
// Muse, Grok and Hermes (Pi and Kimi have files of their own).

#include <fmt/format.h>

#include <cerrno>
#include <set>

#include "adapters/transcript/handoff_assembly.h"
#include "adapters/transcript/record_readers.h"
#include "adapters/transcript/transcript_readers.h"
#include "core/files.h"
#include "core/paths.h"
#include "adapters/shared/agent_json.h"
#include "core/text.h"
#include "core/utf8_file.h"
#include "hermes_sessions/session_id.h"
#include "json/strict_reader.h"
#include "logging/logging.h"

namespace qh {

namespace {

namespace fs = std::filesystem;

// Byte cap for each turn's text in these readers. A longer text is cut at a character boundary and
// gets the truncation marker, so a kept turn is at most 2000 bytes plus the marker.
constexpr size_t kPlainTurnCap = 2000;
// A Grok session summary is a small record; anything far larger is not one.
constexpr size_t kMaxGrokSummaryBytes = 64u << 20;

// Each reader hands its single limitation line to finish_plain_transcript. The line tells the
// handoff what kinds of source content it left out.
constexpr std::string_view kCopilotLine =
    "Copilot conversation text was extracted defensively from a versioned event schema; tool and unknown event "
    "types were omitted.";
constexpr std::string_view kMuseLine =
    "Muse user prompts and committed assistant text were read from the main session log; tool payloads, "
    "reasoning and child-agent logs are omitted.";
constexpr std::string_view kGrokLine =
    "Grok handoff includes saved user and assistant text; tools, reasoning, synthetic prompts, images, and "
    "compacted history are omitted.";
constexpr std::string_view kHermesLine =
    "Hermes handoff includes synced user and assistant text; tools, reasoning, and anything after the last "
    "`quillhart hermes sync` are omitted.";
// Added only when no turn was gathered. That happens when the id check fails, when the cache file
// is absent, or when the file held nothing usable.
constexpr std::string_view kHermesMissingLine =
    "No transcript is cached for this session; run `quillhart hermes sync` to export it.";

// True only when the member exists, is a string and equals expected exactly. A missing key or a
// non-string value gives false.
bool string_member_is(const AgentJson& v, const char* key, std::string_view expected) {
  const std::string* s = json_string_member(v, key);
  return s != nullptr && *s == expected;
}

// --- Copilot ---------------------------------------------------------------

std::optional<TranscriptTurn> copilot_candidate_turn(const AgentJson& candidate, bool user_typed) {
  // A candidate without a role member counts as a user turn, but only when the record's type
  // mentions "user". A role string that transcript_role_from_text does not recognise rejects the
  // candidate outright, with no fallback.
  TranscriptRole role = TranscriptRole::User;
  if (const std::string* r = json_string_member(candidate, "role")) {
    const auto parsed = transcript_role_from_text(*r);
    if (!parsed) return std::nullopt;
    role = *parsed;
  } else if (!user_typed) {
    return std::nullopt;
  }
  // Only objects carry content. A candidate that got past the role step but is not an object is
  // dropped here.
  if (!candidate.is_object()) return std::nullopt;
  // "content" wins over "text" when both are present. Either shape is flattened into one
  // newline-joined string.
  const AgentJson* source = json_member(candidate, "content");
  if (source == nullptr) source = json_member(candidate, "text");
  if (source == nullptr) return std::nullopt;
  const std::string text = content_text_newline_joined(*source);
  const std::string_view trimmed = trim(text);
  // A whitespace-only text gives no turn, so copilot_record_turn goes on to its next candidate.
  if (trimmed.empty()) return std::nullopt;
  // The trimmed text is what gets capped, so leading blanks do not use up the 2000-byte budget.
  return TranscriptTurn{truncate_with_marker(trimmed, kPlainTurnCap), role};
}

// The record itself is tried first, then its "payload", "data" and "message" members in that
// order. The first candidate that yields a turn wins, so one record gives at most one turn.
std::optional<TranscriptTurn> copilot_record_turn(const AgentJson& record) {
  const std::string* type = json_string_member(record, "type");
  // The test is a case-insensitive substring match. "USER_MESSAGE" and "user.message" both count,
  // as does any type that contains "user".
  const bool user_typed = type != nullptr && ascii_lower(*type).find("user") != std::string::npos;
  std::vector<const AgentJson*> candidates = {&record};
  for (const char* key : {"payload", "data", "message"}) {
    if (const AgentJson* c = json_member(record, key)) candidates.push_back(c);
  }
  for (const AgentJson* c : candidates) {
    if (auto turn = copilot_candidate_turn(*c, user_typed)) return turn;
  }
  return std::nullopt;
}

// Reads every turn of the events file; nothing when any part of it cannot be
// read, as for a file that cannot be read whole.
std::vector<TranscriptTurn> copilot_turns(const fs::path& path) {
  // An open or parse failure is logged at debug level, and every turn gathered so far is
  // discarded.
  const auto unread = [&](const AppError& e) {
    log_record(LogLevel::Debug, fmt::format("could not read {}: {}", display_path(path), e.to_string()));
    return std::vector<TranscriptTurn>{};
  };
  auto opened = LineReader::open(path);
  if (!opened.ok()) return unread(opened.error());
  JsonLineCursor cursor(std::move(opened).value(), JsonLineCursor::LineText::Utf8);
  RecentTurns recent;
  for (;;) {
    auto next = cursor.next_json_line_value();
    // One malformed line fails the whole file, not just that line.
    if (!next.ok()) return unread(next.error());
    // An empty optional marks the end of the file.
    if (!next->has_value()) break;
    if (auto turn = copilot_record_turn(**next)) recent.push(std::move(*turn));
  }
  return recent.take();
}

// --- Muse ------------------------------------------------------------------

struct MuseRecord {
  // text and id point into the parsed line's JSON value, so a MuseRecord is usable only while that
  // value lives. read_muse_transcript uses it within the same loop iteration.
  const std::string* text = nullptr;
  const AgentJson* id = nullptr;
  TranscriptRole role = TranscriptRole::User;
};

// A line counts only when its stream is this session's own: kind "session" and an id equal to
// session_id. Its payload must also be a "run". Every other line gives nullopt.
std::optional<MuseRecord> muse_record(const AgentJson& v, std::string_view session_id) {
  const AgentJson* stream = json_member(v, "stream");
  if (stream == nullptr || !stream->is_object() || !string_member_is(*stream, "kind", "session") ||
      !string_member_is(*stream, "id", session_id)) {
    return std::nullopt;
  }
  const AgentJson* payload = json_member(v, "payload");
  if (payload == nullptr || !string_member_is(*payload, "kind", "run")) return std::nullopt;
  const AgentJson* event = json_member(*payload, "event");
  if (event == nullptr) return std::nullopt;
  MuseRecord r;
  // A committed assistant message is keyed by the event's message_id. A started run gives the user
  // prompt, keyed by the payload's run_id instead. Any other event kind is ignored.
  if (string_member_is(*event, "kind", "assistant_message_committed")) {
    r.text = json_string_member(*event, "text");
    r.id = json_member(*event, "message_id");
    r.role = TranscriptRole::Assistant;
  } else if (string_member_is(*event, "kind", "started")) {
    r.text = json_string_member(*event, "prompt");
    r.id = json_member(*payload, "run_id");
    r.role = TranscriptRole::User;
  } else {
    return std::nullopt;
  }
  return r;
}

}  // namespace

// Never fails: an unreadable file just gives an empty turn list, and plain_fidelity is told
// whether any turn was found.
HandoffTranscript read_copilot_transcript(const SessionRef& session) {
  std::vector<TranscriptTurn> turns = copilot_turns(session.native_path);
  const bool has_turns = !turns.empty();
  return finish_plain_transcript(AgentKind::Copilot, session, std::move(turns), plain_fidelity(has_turns),
                                 {std::string(kCopilotLine)});
}

Result<HandoffTranscript> read_muse_transcript(const SessionRef& session) {
  auto opened = LineReader::open(session.native_path);
  // Unlike Copilot, an open or parse error fails the whole read, with context added.
  if (!opened.ok()) return std::move(opened).error().context("could not read Muse session");
  JsonLineCursor cursor(std::move(opened).value(), JsonLineCursor::LineText::Utf8);
  // Holds the ids already pushed; turn_is_first_sighting is also given the role. A record whose id
  // is missing or not a string is never deduplicated.
  std::set<std::string> seen;
  RecentTurns recent;
  for (;;) {
    QH_TRY_ASSIGN(value, cursor.next_json_line_value());
    if (!value) break;
    const auto r = muse_record(*value, session.id);
    // Missing or whitespace-only texts are dropped before the id check, so they never claim an id.
    if (!r || r->text == nullptr || trim(*r->text).empty()) continue;
    if (r->id != nullptr && r->id->is_string() &&
        !turn_is_first_sighting(seen, r->id->get_ref<const std::string&>(), r->role)) {
      continue;
    }
    // Here the untrimmed text is capped, unlike the Copilot and Grok readers, which cap the
    // trimmed form.
    recent.push(TranscriptTurn{truncate_with_marker(*r->text, kPlainTurnCap), r->role});
  }
  const bool has_turns = !recent.empty();
  return finish_plain_transcript(AgentKind::Muse, session, recent.take(), plain_fidelity(has_turns),
                                 {std::string(kMuseLine)});
}

Result<HandoffTranscript> read_grok_transcript(const fs::path& config_dir, const SessionRef& session) {
  // Both the summary and the chat_history.jsonl beside it must lie strictly inside
  // config_dir/sessions.
  const fs::path store = config_dir / "sessions";
  if (!path_strictly_within(session.native_path, store)) {
    return AppError("Grok session is outside its native session store");
  }
  // The summary is read whole, up to 64 MiB, following a final symbolic link.
  auto text = read_file_limited(session.native_path, kMaxGrokSummaryBytes, FinalLink::Follow);
  if (!text.ok()) return std::move(text).error().context("could not read Grok session summary");
  if (!is_valid_utf8(*text)) return invalid_utf8_error().context("could not read Grok session summary");
  // The summary may repeat keys. The last occurrence wins instead of failing the strict parse.
  JsonParseOptions lenient;
  lenient.last_duplicate_wins = true;
  QH_TRY_ASSIGN(summary, json_parse_strict(*text, lenient));

  const AgentJson* info = json_member(summary, "info");
  const std::string* id = info ? json_string_member(*info, "id") : nullptr;
  const std::string* cwd = info ? json_string_member(*info, "cwd") : nullptr;
  // A missing info, id or cwd counts as a mismatch. The cwd is compared after both paths are
  // resolved, not as raw strings.
  if (id == nullptr || *id != session.id || cwd == nullptr || !paths_same_resolved(*cwd, session.cwd)) {
    return AppError("Grok session identity changed; refusing to read a different conversation");
  }

  // The history file sits next to the summary and is checked against the store on its own.
  const fs::path history = session.native_path.parent_path() / "chat_history.jsonl";
  if (!path_strictly_within(history, store)) return AppError("Grok chat history is outside its native session store");

  RecentTurns recent;
  auto opened = LineReader::open(history);
  // A missing history (ENOENT) is not an error: the read goes on with no turns. Any other open
  // failure is returned.
  if (!opened.ok() && opened.error().os_error() != ENOENT) {
    return std::move(opened).error().context("could not read Grok chat history");
  }
  if (opened.ok()) {
    JsonLineCursor cursor(std::move(opened).value(), JsonLineCursor::LineText::Utf8);
    for (;;) {
      auto next = cursor.next_json_line_value();
      if (!next.ok()) return std::move(next).error().context("could not read Grok chat history");
      if (!next->has_value()) break;
      const AgentJson& v = **next;
      if (!v.is_object()) continue;
      // "type" is preferred over "role". A line with neither is skipped.
      const std::string* role_text = json_string_member(v, "type");
      if (role_text == nullptr) role_text = json_string_member(v, "role");
      if (role_text == nullptr) continue;
      // A user line whose synthetic_reason is present and non-null is skipped. A null or absent
      // value keeps the line.
      if (*role_text == "user") {
        const AgentJson* synthetic = json_member(v, "synthetic_reason");
        if (synthetic != nullptr && !synthetic->is_null()) continue;
      }
      const auto role = transcript_role_from_text(*role_text);
      if (!role) continue;
      const AgentJson* content = json_member(v, "content");
      // Missing content gives an empty string, which the empty check below drops.
      const std::string joined = content ? content_text_newline_joined(*content) : std::string();
      const std::string_view trimmed = trim(joined);
      if (trimmed.empty()) continue;
      recent.push(TranscriptTurn{truncate_with_marker(trimmed, kPlainTurnCap), *role});
    }
  }
  const bool has_turns = !recent.empty();
  return finish_plain_transcript(AgentKind::Grok, session, recent.take(), plain_fidelity(has_turns),
                                 {std::string(kGrokLine)});
}

Result<HandoffTranscript> read_hermes_transcript(const fs::path& config_dir, const SessionRef& session) {
  RecentTurns recent;
  const fs::path cache = config_dir / "hermes" / "transcripts";
  // The cache file is config_dir/hermes/transcripts/<id>.jsonl.
  const fs::path file = cache / (session.id + ".jsonl");
  // The id names a file only when it has the Hermes form and stays inside
  // the cache.
  if (is_hermes_session_id(session.id) && path_strictly_within(file, cache)) {
    // Every error from this file gets the file's path as context.
    const auto fail = [&](AppError e) { return std::move(e).context(fmt::format("could not read {}", file.string())); };
    auto opened = LineReader::open(file);
    // ENOENT means nothing is cached yet. The function still returns a transcript, carrying the
    // missing-cache line.
    if (!opened.ok() && opened.error().os_error() != ENOENT) return fail(std::move(opened).error());
    if (opened.ok()) {
      JsonLineCursor cursor(std::move(opened).value(), JsonLineCursor::LineText::Utf8);
      for (;;) {
        auto next = cursor.next_json_line_value();
        if (!next.ok()) return fail(std::move(next).error());
        if (!next->has_value()) break;
        // hermes_line_turns may push zero or more turns per line through the callback.
        hermes_line_turns(**next, session.id, [&](TranscriptTurn&& t) { recent.push(std::move(t)); });
      }
    }
  }
  const bool has_turns = !recent.empty();
  std::vector<std::string> lines = {std::string(kHermesLine)};
  // A rejected id, a missing file and a file with no usable turns all end up here alike.
  if (!has_turns) lines.emplace_back(kHermesMissingLine);
  return finish_plain_transcript(AgentKind::Hermes, session, recent.take(), plain_fidelity(has_turns), lines);
}

}  // namespace qh
