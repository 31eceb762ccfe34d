#pragma once
// The worker processes the background scheduler starts: an automation
// worker per run, a conversation worker per turn and one GitHub poll helper.
// Each is the program's own executable in a hidden role, in the scheduler's
// session and process group, with a lease pipe as its standard input (the
// scheduler holds the writing end and never writes; closing it asks the
// worker to stop), its output on the null device and only the allowed
// variables of the scheduler's environment.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "automations/automation_records.h"
#include "base/result.h"
#include "core/unique_fd.h"
#include "process_group/child_process.h"

namespace qh {

struct RunnerState;

using WorkerClock = std::chrono::steady_clock;

// One started worker: the child, its lease while open, and when it was
// cancelled.
struct WorkerProcess {
  ChildProcess child;
  UniqueFd lease;
  std::optional<WorkerClock::time_point> cancel_start;

  // Closes the lease (if open) and notes the time, once: a later call
  // changes nothing.
  void cancel(WorkerClock::time_point now);
  // Whether it was cancelled more than `grace` before `now`.
  bool cancelled_longer_than(std::chrono::milliseconds grace, WorkerClock::time_point now) const;
  // Looks whether the child has exited, without blocking, and reaps it
  // when it has; the operating system's error when the look fails.
  Result<bool> reap_if_exited();
  // SIGKILL to the child's own process id (the scheduler's group is shared,
  // so never to the group) unless it was reaped, its standard input closed,
  // then a blocking reap. Errors are ignored.
  void kill_and_reap();
};

struct RunWorker {
  std::string run_id;
  WorkerProcess process;
};

struct ConversationWorker {
  std::string conversation_id;
  int64_t turn = 0;
  WorkerProcess process;
};

struct PollHelper {
  WorkerProcess process;
  WorkerClock::time_point started;
  Automation automation;
  PollState poll_state;
};

// Failures carry "Could not start automation worker" (conversation worker,
// GitHub polling helper) in front of the system error.
Result<RunWorker> spawn_automation_worker(const RunnerState& state, const std::string& run_id);
Result<ConversationWorker> spawn_conversation_worker(const RunnerState& state, const std::string& conversation_id,
                                                     int64_t turn);
Result<PollHelper> spawn_github_poll_helper(const RunnerState& state, const Automation& automation,
                                            const PollState& poll_state);

// Stops one worker: cancels it (closing its lease), then waits for it,
// looking every 30 ms, and kills it once it is still alive more than `grace`
// after it was cancelled (an earlier cancel counts from its own time).
void stop_worker_child(WorkerProcess& worker, std::chrono::milliseconds grace);

}  // namespace qh
