#pragma once
// The cost guard: one step of every usage pass over a supervised agent. It
// prices the session's usage, records it in the cost ledger and stops the
// agent's process (SIGSTOP, never a kill) when the session or the day
// reaches its cap, or when the spend cannot be priced or recorded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/usage/session_usage.h"
#include "cost_cap/cap_decision.h"

namespace qh {

// What every pause notice ends with.
inline constexpr std::string_view kCostGuardResumeHint =
    "The process is paused, not killed: resume it with `quillhart cost-cap resume <session>` (or `kill -CONT <pid>` "
    "if no pause record was saved), or raise the cap with `quillhart cost-cap set` and restart.";

// What the guard did, for the run loop to show.
struct GuardNotice {
  std::string session_id;
  std::string text;
  std::optional<double> cost;  // a cap stop: the session's cost
  bool fail_closed = false;    // stopped because the spend is unknown
  bool delivered = true;       // the pause signal reached the process
};

// The guard step: nothing when no cap is reached. A usage of four zero
// counts costs nothing and is neither priced nor recorded (an agent whose
// usage cannot be read, a session before its first reply).
std::optional<GuardNotice> cost_guard_check(const std::filesystem::path& data_home,
                                            const std::filesystem::path& workspace, std::string_view session_id,
                                            const SessionTokenUsage& usage, uint32_t pid);

// Stops the process and, when the stopped process can be identified (owner
// and command), records the pause. Returns the notice text: the stop
// message and the hint, or the stop message with why the signal could not
// be delivered.
std::string cost_guard_pause_session(const std::filesystem::path& workspace, std::string_view session_id,
                                     const CapDecision& decision, uint32_t pid);

// Stops the process although its spend is unknown: "cost guard cannot record
// spend, run paused: {reason}. {hint}".
GuardNotice cost_guard_fail_closed(const std::filesystem::path& data_home, const std::filesystem::path& workspace,
                                   std::string_view session_id, std::string_view reason, uint32_t pid);

}  // namespace qh
