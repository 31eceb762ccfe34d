/*
 * Reads a Codex rollout log line by line into handoff turns. Every parsed line is first tallied by
 * CodexReader::count, which records media, unsupported shapes and non-text blocks without
 * producing turns. Only lines that may_be_message accepts are then classified again from their raw
 * text, and each resulting message goes to CodexReader::message. User messages with pasted-text
 * markers get the named files' contents appended, and a message repeating the previous one with
 * the same role is dropped. The finished transcript lists attachment notes first, then the
 * skip-count limitation lines.
 */
#include <fmt/format.h>

#include <optional>

#include "adapters/codex/content_text.h"
#include "adapters/codex/rollout_line.h"
#include "adapters/transcript/handoff_assembly.h"
#include "adapters/transcript/record_readers.h"
#include "adapters/transcript/skip_counts.h"
#include "adapters/transcript/transcript_readers.h"
#include "core/paths.h"
#include "adapters/shared/agent_json.h"
#include "core/text.h"
#include "core/utf8_file.h"
#include "logging/logging.h"

namespace qh {

namespace {

namespace fs = std::filesystem;

// Both phrases are matched against a lowercased copy of the message, so they must stay lowercase.
constexpr std::string_view kMarker = "pasted text file: ";
constexpr std::string_view kClosing = ". read this file before continuing";

// False for a missing string, so an absent member can be passed straight in.
bool is_one_of(const std::string* s, std::initializer_list<std::string_view> names) {
  if (s == nullptr) return false;
  for (std::string_view n : names) {
    if (*s == n) return true;
  }
  return false;
}

// The last component of a path as the user wrote it; empty when it ends in
// ".." or has none.
std::string last_component(std::string_view path) {
  // Skipping empty, "." and root components leaves the last real name: "a/b/" gives "b", while
  // "a/.." and "/" both give "".
  std::string name;
  for (const auto& c : fs::path(std::string(path))) {
    const std::string s = c.string();
    if (s.empty() || s == "." || s == "/") continue;
    name = s;
  }
  if (name == "..") return "";
  // The name is written into turn text, so any invalid UTF-8 in it is converted lossily.
  return utf8_lossy(name);
}

// One pasted-text marker: number counts markers from 1 in text order; parsed means a non-empty
// path preceded the closing phrase; readable means the path lies inside the attachment directory
// and has not yet failed to read.
struct Attachment {
  size_t number = 0;
  std::string path;   // as written in the message
  fs::path resolved;  // where it is read from
  std::string name;
  bool parsed = false;
  bool readable = false;
};

struct CodexReader {
  fs::path attachment_dir;
  TranscriptSkipCounts counts;
  TranscriptAssembler assembler{kCodexExcerptCap};
  std::vector<std::string> attachment_lines;
  std::optional<TurnText> previous;
  TranscriptRole previous_role = TranscriptRole::User;

  void count(const AgentJson& v) {
    if (!v.is_object()) {
      ++counts.unsupported;
      return;
    }
    const AgentJson* payload = json_member(v, "payload");
    const std::string* type = json_string_member(v, "type");
    if (payload == nullptr || type == nullptr) {
      ++counts.unsupported;
      return;
    }
    const std::string* ptype = json_string_member(*payload, "type");
    if (*type == "event_msg") {
      for (const char* key : {"images", "local_images", "attachments"}) {
        const AgentJson* list = json_member(*payload, key);
        if (list && list->is_array()) counts.media += list->size();
      }
      if (is_one_of(ptype, {"agent_message", "user_message"}) && json_string_member(*payload, "message") == nullptr) {
        ++counts.unsupported;
      }
      if (!is_one_of(ptype, {"token_count", "agent_message", "task_complete", "user_message", "task_started",
                             "turn_aborted"})) {
        classify_transcript_block(counts, ptype ? std::string_view(*ptype) : "unknown");
      }
    } else if (*type == "session_meta" || *type == "turn_context") {
      // Session bookkeeping, not conversation.
    } else if (*type == "response_item") {
      if (ptype && *ptype == "message") {
        const std::string* role = json_string_member(*payload, "role");
        if (!is_one_of(role, {"user", "assistant"})) {
          ++counts.unsupported;
          return;
        }
        const AgentJson* content = json_member(*payload, "content");
        if (content == nullptr || !content->is_array()) {
          ++counts.unsupported;
          return;
        }
        for (const auto& item : *content) {
          if (content_item_text(item) == nullptr) {
            const std::string* item_type = json_string_member(item, "type");
            classify_transcript_block(counts, item_type ? std::string_view(*item_type) : "unknown");
          }
        }
      } else {
        classify_transcript_block(counts, ptype ? std::string_view(*ptype) : "unknown");
      }
    } else {
      ++counts.unsupported;
    }
  }

  // Only lines of these shapes can hold a message; the rollout classifier
  // parses the line again, so it is asked only about them.
  static bool may_be_message(const AgentJson& v) {
    const std::string* type = json_string_member(v, "type");
    const AgentJson* payload = json_member(v, "payload");
    if (type == nullptr || payload == nullptr || !payload->is_object()) return false;
    const std::string* ptype = json_string_member(*payload, "type");
    if (*type == "event_msg") {
      return is_one_of(ptype, {"user_message", "agent_message"}) && json_string_member(*payload, "message");
    }
    if (*type == "response_item") return ptype && *ptype == "message";
    return false;
  }

  std::vector<Attachment> find_attachments(std::string_view text) const {
    const std::string lower = ascii_lower(text);
    std::vector<size_t> starts;
    // Each search resumes after the previous marker, so markers never overlap, and every marker
    // found becomes one attachment whether or not it parses.
    for (size_t pos = lower.find(kMarker); pos != std::string::npos; pos = lower.find(kMarker, pos + kMarker.size())) {
      starts.push_back(pos);
    }
    std::vector<Attachment> out;
    for (size_t k = 0; k < starts.size(); ++k) {
      Attachment a;
      a.number = k + 1;
      const size_t seg_start = starts[k] + kMarker.size();
      // A segment runs to the next marker or the end, so the closing phrase counts only before the
      // next marker; "pasted text file: /a/x. read this file before continuing" gives path "/a/x".
      const size_t seg_end = k + 1 < starts.size() ? starts[k + 1] : lower.size();
      const std::string_view segment = std::string_view(lower).substr(seg_start, seg_end - seg_start);
      const size_t phrase = segment.find(kClosing);
      if (phrase != std::string_view::npos) {
        // Offsets found in the lowercased copy are applied to the original text so the path keeps
        // its case, which needs ascii_lower to keep the length.
        a.path = std::string(trim(text.substr(seg_start, phrase)));
        a.parsed = !a.path.empty();
      }
      // A parsed path outside the attachment directory stays unreadable and is later reported as
      // not readable.
      if (a.parsed && path_strictly_within(a.path, attachment_dir)) {
        a.resolved = resolve_absolute_path(a.path);
        a.name = last_component(a.path);
        a.readable = true;  // until reading says otherwise
      }
      out.push_back(std::move(a));
    }
    return out;
  }

  // The message with every readable attachment's contents after it,
  // streamed into the turn's text. An attachment that fails part-way is
  // marked unreadable and the text is built again without it.
  TurnText with_attachments(std::string_view text, std::vector<Attachment>& attachments) {
    // Each retry rebuilds from scratch, so a partly streamed file leaves nothing behind; every
    // failure marks one more attachment unreadable, so the loop ends once a pass completes without
    // one.
    for (;;) {
      TurnTextBuilder b;
      b.append(text);
      bool rebuilt = false;
      for (Attachment& a : attachments) {
        if (!a.readable) continue;
        b.append(fmt::format("\n\nAttached user brief {} ({}):\n\n", a.number, a.name));
        if (auto s = stream_utf8_file(a.resolved, [&](std::string_view piece) { b.append(piece); }); !s.ok()) {
          log_record(LogLevel::Debug, fmt::format("attachment {} could not be read: {}", display_path(a.resolved),
                                                  s.error().to_string()));
          a.readable = false;
          rebuilt = true;
          break;
        }
      }
      if (!rebuilt) return b.finish();
    }
  }

  void message(CodexMessage m) {
    const TranscriptRole role = m.assistant ? TranscriptRole::Assistant : TranscriptRole::User;
    std::optional<TurnText> text;
    // Only user messages are checked for markers, case-insensitively; assistant text is never
    // expanded.
    if (role == TranscriptRole::User && ascii_lower(m.text).find(kMarker) != std::string::npos) {
      std::vector<Attachment> attachments = find_attachments(m.text);
      text = with_attachments(m.text, attachments);
      // Notes follow marker order and tell apart markers that could not be parsed from attachments
      // that could not be read.
      for (const Attachment& a : attachments) {
        if (!a.parsed) {
          attachment_lines.push_back(fmt::format(
              "Source pasted-text attachment marker {} could not be parsed; its contents are omitted.", a.number));
        } else if (!a.readable) {
          attachment_lines.push_back(
              fmt::format("Source pasted-text attachment {} could not be read from the provider's attachment "
                          "directory; its contents are omitted.",
                          a.number));
        }
      }
    } else {
      text = TurnText::of(m.text);
    }
    // The same words logged twice in a row (as an event and as a response
    // item) are one message.
    if (previous && previous_role == role && previous->same_text(*text)) return;
    assembler.add(role, *text);
    // Skipped repeats never reach here, so a run of identical messages collapses to one turn.
    previous_role = role;
    previous = std::move(text);
  }
};

}  // namespace

Result<HandoffTranscript> read_codex_transcript(const fs::path& config_dir, const SessionRef& session) {
  const auto fail = [&](AppError e) {
    return std::move(e).context(fmt::format("could not read Codex session {}", session.native_path.string()));
  };
  auto opened = LineReader::open(session.native_path);
  if (!opened.ok()) return fail(std::move(opened).error());

  CodexReader r;
  // Attachment paths must lie strictly inside this directory to be read at all.
  r.attachment_dir = config_dir / "attachments";
  JsonLineCursor cursor(std::move(opened).value(), JsonLineCursor::LineText::Utf8, &r.counts.malformed);
  for (;;) {
    auto next = cursor.next_json_line_value();
    if (!next.ok()) return fail(std::move(next).error());
    if (!next->has_value()) break;
    const AgentJson& value = **next;
    r.count(value);
    // count runs on every line first, so the skip tallies cover message lines too; the classifier
    // then reads the raw line text, not the parsed value.
    if (!CodexReader::may_be_message(value)) continue;
    auto classified = classify_codex_rollout_line(cursor.line().text, InjectedContext::Keep);
    // Lines the classifier sees as anything other than a message add no turn.
    if (auto* m = std::get_if<CodexMessage>(&classified)) r.message(std::move(*m));
  }

  std::vector<std::string> lines = std::move(r.attachment_lines);
  for (std::string& l : transcript_limitation_lines(r.counts)) lines.push_back(std::move(l));
  return r.assembler.finish(AgentKind::Codex, session, std::move(lines));
}

}  // namespace qh
