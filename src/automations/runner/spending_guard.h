#pragma once
// The spending guard of an agent run: the agent's newest session in the
// run's work directory is priced, its spend recorded in the work directory's
// cost ledger, and the run's process paused (SIGSTOP, never killed) once the
// session has cost US$15 or the day's recorded spend reached US$40.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "adapters/agent_kind.h"

namespace qh {

inline constexpr double kRunSessionCapUsd = 15.0;
inline constexpr double kRunDayCapUsd = 40.0;

struct SpendingPause {
  std::string stop_sentence;  // why the process was paused
  std::string notice;         // the sentence with how to go on, or why the signal failed
};

// Nothing when the agent is not installed, has no session in `workdir` that
// changed since `started_at_ms` (an older one is the user's own, not the
// run's), its usage cannot be read, or no cap is reached. When neither the
// spend can be recorded nor the day's total read, the process is paused all
// the same, with that error as the reason.
std::optional<SpendingPause> automation_spending_check(const std::filesystem::path& data_home, AgentKind agent,
                                                       const std::filesystem::path& workdir, pid_t pid,
                                                       int64_t started_at_ms);

}  // namespace qh
