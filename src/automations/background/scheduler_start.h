#pragma once
// Making sure the background scheduler of a task-store directory runs:
// ask it, and when none answers start one in a session of its own and wait
// until it reports running. Start attempts for one directory take turns on
// `scheduler-start.lock`, so concurrent callers end up with one process.

#include <chrono>

#include "automations/background/runner_state.h"
#include "base/result.h"

namespace qh {

class SchedulerLauncher;

struct SchedulerStartLimits {
  // How long another start-up in progress is waited for.
  std::chrono::milliseconds lock_wait{8000};
  // How long a started scheduler has to answer as running.
  std::chrono::milliseconds readiness{8000};
};

// The status of the running scheduler, started here when needed. Errors:
// "Another scheduler startup is still in progress", "Scheduler start lock
// must be a regular file", "Scheduler startup log must be a regular file",
// the status message of a scheduler that answers but is not running, "Could
// not start the background scheduler", "Scheduler exited (<exit status>):
// <start log>", "Scheduler startup has not confirmed readiness; inspect
// <log path>". The launcher remembers the outcome: cleared on success,
// "Background scheduler unavailable: " and the error on failure.
Result<SchedulerStatus> scheduler_ensure_started(SchedulerLauncher& launcher, const SchedulerStartLimits& limits = {});

}  // namespace qh
