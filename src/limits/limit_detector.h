#pragma once
// Reads an agent's terminal output as it arrives and reports the provider
// limits it announces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/agent_kind.h"
#include "limits/limit_event.h"
#include "limits/limit_line_filter.h"

namespace qh {

// The unterminated rest of the output is kept up to this many bytes.
inline constexpr size_t kLimitPendingMaxBytes = 8192;
// Typed lines kept to recognise their echo, and the bytes kept of each.
inline constexpr size_t kLimitTypedMaxLines = 16;
inline constexpr size_t kLimitTypedMaxBytes = 4096;

// The state kept for one output stream. Owned by its caller and used by one
// thread at a time.
struct LimitDetector {
  explicit LimitDetector(AgentKind watched) : agent(watched) {}

  struct Seen {
    uint64_t detected_at_unix = 0;
    LimitConfidence confidence = LimitConfidence::Medium;
  };

  // The agent being watched.
  AgentKind agent;
  // Output not yet ended by a newline, at most kLimitPendingMaxBytes bytes
  // between calls.
  std::string pending;
  // The last event produced for each LimitKind.
  std::array<std::optional<Seen>, 5> recent;
  // Inside a fenced block (a line starting with three backticks toggles it).
  bool in_fence = false;
  // The quick look's place in the current line: only lines it flags are
  // read (limit_line_filter.h).
  LimitLineScan scan;

  // A line of typed input, as its echo would show it.
  struct TypedLine {
    std::string text;
    uint64_t at_unix = 0;  // when its last key came
    bool ended = false;    // Enter, or the line was erased
  };
  // The recent typed lines, oldest first.
  std::deque<TypedLine> typed;
};

// Feeds one chunk of raw output, read at `now_unix` (the caller's wall clock
// in whole seconds, 0 before 1970). Returns the event of the highest
// confidence produced by this chunk (the last of them on a tie), or none.
// Never fails: undecodable bytes read as U+FFFD.
std::optional<LimitEvent> detect_usage_limit(LimitDetector& detector, std::string_view chunk, uint64_t now_unix);

// Notes input written to the stream's program at `now_unix`: for ten
// seconds after the last key of a typed line, output that repeats
// it is not read as a limit, while the rest of such output still is.
// Printable text and UTF-8 are kept, Backspace and Delete take a character
// back, Enter ends the line, Ctrl-U ends it too (erased text was still
// typed), and escape sequences (arrows, the marks of a bracketed paste) and
// other control keys leave nothing.
void limit_detector_note_input(LimitDetector& detector, std::string_view bytes, uint64_t now_unix);

// A fresh detector run once over a complete text followed by a newline, for
// callers that hold an agent's whole captured output.
std::optional<LimitEvent> detect_usage_limit_in_text(AgentKind agent, std::string_view text, uint64_t now_unix);

}  // namespace qh
