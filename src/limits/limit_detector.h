#pragma once
// Reads an agent's terminal output as it arrives and reports the provider
// limits it announces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/agent_kind.h"
#include "limits/limit_event.h"

namespace qh {

// The unterminated rest of the output is kept up to this many bytes.
inline constexpr size_t kLimitPendingMaxBytes = 8192;
// The same kind of limit is not reported again within this many seconds
// unless with a higher confidence.
inline constexpr uint64_t kLimitRepeatSeconds = 60;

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
};

// Feeds one chunk of raw output, read at `now_unix` (the caller's wall clock
// in whole seconds, 0 before 1970). Returns the event of the highest
// confidence produced by this chunk (the last of them on a tie), or none.
// Never fails: undecodable bytes read as U+FFFD.
std::optional<LimitEvent> detect_usage_limit(LimitDetector& detector, std::string_view chunk, uint64_t now_unix);

// A fresh detector run once over a complete text followed by a newline, for
// callers that hold an agent's whole captured output.
std::optional<LimitEvent> detect_usage_limit_in_text(AgentKind agent, std::string_view text, uint64_t now_unix);

}  // namespace qh
