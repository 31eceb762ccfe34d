/*
 * Reads a Claude session log of one JSON object per line and turns its user and assistant records
 * into handoff turns. Each record goes through ClaudeReader::record, which drops sidechain
 * records, skips queue and file-history bookkeeping, tallies unsupported or non-text content in
 * skip counts, joins text blocks with newlines and remembers file paths named by tool_use inputs.
 * After the last line, the assembler builds the transcript with limitation lines from those
 * counts. The newest touched paths become its relevant files, and any overflow of that list adds a
 * note and marks the transcript partial.
 */
#include <fmt/format.h>

#include <deque>

#include "adapters/transcript/handoff_assembly.h"
#include "adapters/transcript/record_readers.h"
#include "adapters/transcript/skip_counts.h"
#include "adapters/transcript/transcript_readers.h"
#include "adapters/shared/agent_json.h"
#include "core/text.h"

namespace qh {

namespace {

struct ClaudeReader {
  TranscriptSkipCounts counts;
  TranscriptAssembler assembler{kClaudeExcerptCap};
  std::deque<std::string> touched;  // the newest paths
  uint64_t touched_total = 0;

  // Keeps only the newest kTouchedFilesKept paths, dropping the oldest first; touched_total counts
  // every reference, duplicates included, so the caller can report how many fell out.
  void touch(const std::string& path) {
    ++touched_total;
    touched.push_back(path);
    if (touched.size() > kTouchedFilesKept) touched.pop_front();
  }

  void record(const AgentJson& v) {
    if (const AgentJson* side = json_member(v, "isSidechain"); side && side->is_boolean() && side->get<bool>()) {
      ++counts.sidechain;
      return;
    }
    const std::string* type = json_string_member(v, "type");
    if (type == nullptr) {
      ++counts.unsupported;
      return;
    }
    TranscriptRole role;
    if (*type == "user") {
      role = TranscriptRole::User;
    } else if (*type == "assistant") {
      role = TranscriptRole::Assistant;
    } else if (*type == "queue-operation" || *type == "file-history-snapshot") {
      return;
    } else {
      ++counts.unsupported;
      return;
    }

    const AgentJson* message = json_member(v, "message");
    const AgentJson* content = message ? json_member(*message, "content") : nullptr;
    std::string text;
    if (content && content->is_array()) {
      bool first = true;
      for (const auto& block : *content) {
        const std::string* block_type = json_string_member(block, "type");
        const std::string* block_text = json_string_member(block, "text");
        if (block_type && *block_type == "text" && block_text) {
          if (!first) text += '\n';
          text += *block_text;
          first = false;
        } else {
          classify_transcript_block(counts, block_type ? std::string_view(*block_type) : "unknown");
        }
        // A tool_use block has already been tallied as skipped above, yet its input's file_path is
        // still recorded.
        if (block_type && *block_type == "tool_use") {
          if (const AgentJson* input = json_member(block, "input")) {
            if (const std::string* file = json_string_member(*input, "file_path")) touch(*file);
          }
        }
      }
    } else if (content && content->is_string()) {
      // A plain string is the whole message, and no file paths are taken from it.
      text = content->get<std::string>();
    } else {
      ++counts.unsupported;
      return;
    }
    // Whitespace-only messages are dropped without being counted anywhere.
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return;
    // Tool results that arrive as serialised JSON rather than blocks.
    if (role == TranscriptRole::User && trimmed.size() >= 2 && trimmed.substr(0, 2) == "[{") {
      ++counts.unsupported;
      return;
    }
    assembler.add(role, TurnText::of(trimmed));
  }
};

}  // namespace

Result<HandoffTranscript> read_claude_transcript(const SessionRef& session) {
  const auto fail = [&](AppError e) {
    return std::move(e).context(fmt::format("could not read Claude session {}", session.native_path.string()));
  };
  auto opened = LineReader::open(session.native_path);
  if (!opened.ok()) return fail(std::move(opened).error());

  ClaudeReader r;
  // Malformed lines are tallied in the reader's counts rather than ending the read; a read error
  // ends it, with the session path added as context.
  JsonLineCursor cursor(std::move(opened).value(), JsonLineCursor::LineText::Utf8, &r.counts.malformed);
  for (;;) {
    auto next = cursor.next_json_line_value();
    if (!next.ok()) return fail(std::move(next).error());
    if (!next->has_value()) break;
    r.record(**next);
  }

  HandoffTranscript t = r.assembler.finish(AgentKind::Claude, session, transcript_limitation_lines(r.counts));
  // If three more references were seen than kTouchedFilesKept, the note reports 3 omitted and the
  // fidelity drops to partial.
  if (r.touched_total > kTouchedFilesKept) {
    t.limitations.push_back(fmt::format("{} earlier touched-file references omitted from the file list.",
                                        r.touched_total - kTouchedFilesKept));
    t.fidelity = HandoffFidelity::Partial;
  }
  t.relevant_files.assign(r.touched.begin(), r.touched.end());
  return t;
}

}  // namespace qh
