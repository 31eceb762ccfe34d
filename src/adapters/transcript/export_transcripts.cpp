// The readers that go through an agent's own export command or its store:
// OpenCode and Kilo (export, else their SQLite store), Goose (export only)
// and Antigravity (its step store, else its prompt history).

#include <fmt/format.h>

#include <functional>
#include <map>

#include "adapters/install/version_text.h"
#include "adapters/shared/antigravity_summaries.h"
#include "adapters/transcript/agy_store.h"
#include "adapters/transcript/export_output.h"
#include "adapters/transcript/handoff_assembly.h"
#include "adapters/transcript/record_readers.h"
#include "adapters/transcript/transcript_readers.h"
#include "adapters/shared/agent_json.h"
#include "core/text.h"
#include "logging/logging.h"
#include "process_group/bounded.h"
#include "store/sqlite_db.h"
#include "store/statement.h"

namespace qh {

namespace {

// Every turn read from a store or a Goose export is cut to this many bytes, with a marker.
constexpr size_t kStoreTurnCap = 2000;

constexpr std::string_view kGooseFailedLine = "goose session export failed; no conversation text could be extracted.";
constexpr std::string_view kAgyDecodedLine =
    "assistant replies decoded heuristically from agy's protobuf store; tool calls omitted.";
constexpr std::string_view kAgyFallbackLine =
    "agy assistant replies are protobuf-encoded; only plaintext user prompt history and its indexed preview could be "
    "extracted. Use --note to capture decisions not visible in the working tree.";

// Runs an export command and hands each element of its "messages" array to
// `each`; false when the command did not succeed or printed no such array.
bool run_export(const std::vector<std::string>& argv, uint64_t timeout_secs, const std::function<void()>& reset,
                const std::function<void(const AgentJson&)>& each) {
  auto run = run_bounded_command(argv, timeout_secs);
  const auto failed = [&](std::string_view why) {
    log_record(LogLevel::Debug, fmt::format("{} export passed over: {}", argv.front(), why));
    return false;
  };
  if (!run.ok()) return failed(run.error().to_string());
  if (run->exit_code() != 0) {
    // A missing exit code is shown as -1, followed by the trimmed error text.
    return failed(fmt::format("exit status {}: {}", run->exit_code().value_or(-1), trim(run->err_text())));
  }
  if (!for_each_export_message(run->out_text(), reset, each)) return failed("its output holds no messages");
  return true;
}

// Turns: at least one turn kept. QueriedEmpty: the older query ran but gave nothing. Failed: the
// store could not be opened, or the older query could not be prepared, bound or stepped even once.
enum class StoreOutcome { Turns, QueriedEmpty, Failed };

// The session's text from the agent's SQLite store.
StoreOutcome read_store(const SessionRef& session, RecentTurns& recent) {
  const auto failed = [&](const AppError& e) {
    log_record(LogLevel::Debug, fmt::format("could not read {}: {}", display_path(session.native_path), e.to_string()));
    return StoreOutcome::Failed;
  };
  auto db = sqlite_open_foreign_readonly(session.native_path);
  if (!db.ok()) return failed(db.error());

  // The newer layout: one row per message.
  if (auto stmt = Statement::prepare(db->get(),
                                     "SELECT type, data FROM session_message WHERE session_id = ?1 AND type IN "
                                     "('user', 'assistant') ORDER BY seq ASC");
      stmt.ok() && stmt->bind(session.id).ok()) {
    // Rows from the newer layout go through the same converter as exported messages. When this
    // gives no turn, or prepare or bind fails, the older layout is tried with the same
    // RecentTurns.
    while (auto value = next_session_message_value(*stmt)) {
      if (auto turn = session_message_value_to_turn(*value)) recent.push(std::move(*turn));
    }
    if (!recent.empty()) return StoreOutcome::Turns;
  }

  // The older layout: messages and their parts.
  auto stmt = Statement::prepare(
      db->get(),
      "SELECT m.data, p.data FROM message m JOIN part p ON p.message_id = m.id WHERE m.session_id = ? ORDER BY "
      "m.time_created ASC");
  if (!stmt.ok()) return failed(stmt.error());
  if (auto bound = stmt->bind(session.id); !bound.ok()) return failed(bound.error());
  // An error on the very first step means the query never ran; an error later keeps the turns read
  // so far.
  bool first_step = true;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) {
      if (first_step) return failed(row.error());
      log_record(LogLevel::Debug, fmt::format("reading {} stopped early: {}", display_path(session.native_path),
                                              row.error().to_string()));
      break;
    }
    first_step = false;
    if (!*row) break;
    const auto message_data = stmt->column_if_text(0);
    const auto part_data = stmt->column_if_text(1);
    // A row is skipped when either column is not text or not JSON, when the message has no known
    // role, or when the part is not a "text" part with a string text.
    if (!message_data || !part_data) continue;
    const auto message = parse_agent_json(*message_data);
    const auto part = parse_agent_json(*part_data);
    if (!message || !part) continue;
    const std::string* role_text = json_string_member(*message, "role");
    const auto role = role_text ? transcript_role_from_text(*role_text) : std::nullopt;
    if (!role) continue;
    const std::string* part_type = json_string_member(*part, "type");
    const std::string* text = json_string_member(*part, "text");
    if (part_type == nullptr || *part_type != "text" || text == nullptr) continue;
    // RecentTurns keeps only the newest 15 pushed, so a long session costs bounded memory.
    recent.push(TranscriptTurn{truncate_with_marker(*text, kStoreTurnCap), *role});
  }
  return recent.empty() ? StoreOutcome::QueriedEmpty : StoreOutcome::Turns;
}

}  // namespace

HandoffTranscript read_export_or_store_transcript(AgentKind agent, const AgentInstall& install,
                                                  const SessionRef& session, uint64_t export_timeout_secs) {
  const std::string name(agent_kind_name(agent));
  std::vector<std::string> argv = {utf8_lossy(install.binary_path.native())};
  if (agent == AgentKind::OpenCode) {
    // OpenCode from leading major version 2 takes "session export"; other agents and older
    // versions take "export". Version 2.x gives [binary, session, export, id].
    const auto major = parse_leading_version_major(install.version);
    if (major && *major >= 2) argv.push_back("session");
  }
  argv.push_back("export");
  argv.push_back(session.id);

  RecentTurns recent;
  // The reset callback empties recent, so turns from a failed or replaced attempt are not kept.
  const bool exported = run_export(
      argv, export_timeout_secs, [&] { recent = RecentTurns(); },
      [&](const AgentJson& message) {
        if (auto turn = session_message_value_to_turn(message)) recent.push(std::move(*turn));
      });
  // An export that succeeded but gave no turns also falls through to the store.
  if (exported && !recent.empty()) {
    return finish_plain_transcript(agent, session, recent.take(), HandoffFidelity::Full, {});
  }

  // Cleared again, because a failed export may have pushed turns before it gave up.
  recent = RecentTurns();
  const StoreOutcome store = read_store(session, recent);
  if (store == StoreOutcome::Failed) {
    return finish_plain_transcript(
        agent, session, {}, HandoffFidelity::MetadataOnly,
        {fmt::format("{} conversation text could not be extracted from either the official export or its "
                     "read-only SQLite store.",
                     name)});
  }
  const bool has_turns = !recent.empty();
  // Turns read from the store are Partial and none give MetadataOnly; the limitation line is added
  // in both cases.
  return finish_plain_transcript(
      agent, session, recent.take(), plain_fidelity(has_turns),
      {fmt::format("{}'s official export was unavailable; text was reconstructed from its read-only SQLite store, "
                   "so tool and non-text parts may be missing.",
                   name)});
}

HandoffTranscript read_goose_transcript(const AgentInstall& install, const SessionRef& session,
                                        uint64_t export_timeout_secs) {
  const std::vector<std::string> argv = {utf8_lossy(install.binary_path.native()), "session", "export",
                                         "--session-id", session.id, "--format", "json"};
  RecentTurns recent;
  const bool exported = run_export(
      argv, export_timeout_secs, [&] { recent = RecentTurns(); },
      [&](const AgentJson& message) {
        // Messages without a known role, or whose content joined by newlines is blank once
        // trimmed, are dropped; the rest are capped.
        const std::string* role_text = json_string_member(message, "role");
        const auto role = role_text ? transcript_role_from_text(*role_text) : std::nullopt;
        if (!role) return;
        const AgentJson* content = json_member(message, "content");
        const std::string text = content ? content_text_newline_joined(*content) : std::string();
        const std::string_view trimmed = trim(text);
        if (trimmed.empty()) return;
        recent.push(TranscriptTurn{truncate_with_marker(trimmed, kStoreTurnCap), *role});
      });
  if (exported && !recent.empty()) {
    return finish_plain_transcript(AgentKind::Goose, session, recent.take(), HandoffFidelity::Full, {});
  }
  // Goose has no store fallback, so a failed or empty export yields metadata only.
  return finish_plain_transcript(AgentKind::Goose, session, {}, HandoffFidelity::MetadataOnly,
                                 {std::string(kGooseFailedLine)});
}

HandoffTranscript read_agy_transcript(const AgentInstall& install, const SessionRef& session) {
  // The decoded step store comes first and gives Partial fidelity, with its own limitation line.
  if (auto turns = read_agy_step_transcript(install.config_dir, session, kExcerptTurns)) {
    return finish_plain_transcript(AgentKind::Agy, session, std::move(*turns), HandoffFidelity::Partial,
                                   {std::string(kAgyDecodedLine)});
  }
  const auto summary = read_antigravity_summaries(install.config_dir, session.cwd, session.id);
  const std::string preview = summary ? std::string(trim(summary->preview)) : std::string();

  // The newest prompts (stable by timestamp); the preview joins them unless
  // some prompt already says exactly that.
  std::map<std::pair<int64_t, uint64_t>, std::string> newest;
  uint64_t seq = 0;
  bool preview_seen = false;
  const bool ok = for_each_agy_history_prompt(install.config_dir, session.cwd, session.id,
                                              [&](int64_t ts, std::string_view text) {
                                                std::string capped = truncate_with_marker(text, kAgyTurnCap);
                                                // The comparison uses the capped text, so a prompt
                                                // matches only when its capped form equals the
                                                // trimmed preview.
                                                if (capped == preview) preview_seen = true;
                                                newest.emplace(std::make_pair(ts, seq++), std::move(capped));
                                                // Erasing the smallest key keeps the newest
                                                // kExcerptTurns; with 15 kept, the 16th prompt
                                                // evicts the oldest.
                                                if (newest.size() > kExcerptTurns) newest.erase(newest.begin());
                                              });
  std::vector<TranscriptTurn> turns;
  if (ok) {
    for (auto& [key, text] : newest) turns.push_back(TranscriptTurn{std::move(text), TranscriptRole::User});
  } else {
    // When history could not be read, no prompt turns are used and any match is void, so a
    // non-empty preview is always added.
    preview_seen = false;
  }
  if (!preview.empty() && !preview_seen) {
    // The preview goes last, as a user turn, under the same per-turn cap.
    turns.push_back(TranscriptTurn{truncate_with_marker(preview, kAgyTurnCap), TranscriptRole::User});
  }
  const bool has_turns = !turns.empty();
  return finish_plain_transcript(AgentKind::Agy, session, std::move(turns), plain_fidelity(has_turns),
                                 {std::string(kAgyFallbackLine)});
}

}  // namespace qh
