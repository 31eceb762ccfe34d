/*
 * Starts the scheduler's worker processes and stops them. Every child is built the same way by
 * spawn_worker: the scheduler's executable with role arguments, the filtered environment, a piped
 * stdin kept as the lease, and output discarded. The three spawn functions differ only in their
 * argument lists and error texts. Stopping goes through WorkerProcess: cancel closes the lease
 * once and stamps the time, reap_if_exited polls without blocking, and stop_worker_child repeats
 * this until the child exits or the grace has run out, when kill_and_reap ends it.
 */
#include "automations/background/workers.h"

#include <signal.h>

#include <thread>
#include <utility>
#include <vector>

#include "automations/background/runner_state.h"
#include "automations/background/worker_env.h"
#include "process_group/child_command.h"

namespace qh {

namespace {

// The texts of one kind of worker: the context put on a failed spawn, and the message used when
// the spawned child has no stdin pipe.
struct WorkerRole {
  const char* start_failed;
  const char* missing_lease;
};

constexpr WorkerRole kAutomationWorker{"Could not start automation worker", "Missing worker lease pipe"};
constexpr WorkerRole kConversationWorker{"Could not start conversation worker", "Missing conversation lifetime lease"};
constexpr WorkerRole kPollHelper{"Could not start GitHub polling helper", "Missing GitHub polling lease"};

Result<WorkerProcess> spawn_worker(const RunnerState& state, const std::vector<std::string>& args,
                                   const WorkerRole& role) {
  ChildCommand command(state.executable);
  apply_worker_environment(command);
  // stdin must be a pipe because its writing end becomes the lease; nothing the worker prints
  // needs to be read.
  command.args(args).stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Null).stderr_mode(Stdio::Null);
  auto child = command.spawn();
  if (!child.ok()) return std::move(child).error().context(role.start_failed);
  // The writing end is taken out of the child so that WorkerProcess owns it; an invalid descriptor
  // fails the spawn.
  UniqueFd lease = child->take_stdin();
  if (!lease.valid()) return AppError(role.missing_lease);
  // cancel_start starts empty, which marks the worker as not yet cancelled.
  return WorkerProcess{std::move(child).value(), std::move(lease), std::nullopt};
}

}  // namespace

void WorkerProcess::cancel(WorkerClock::time_point now) {
  // A second cancel keeps the first time, so the grace is measured from the earliest cancel.
  if (cancel_start) return;
  lease.reset();
  cancel_start = now;
}

bool WorkerProcess::cancelled_longer_than(std::chrono::milliseconds grace, WorkerClock::time_point now) const {
  // The comparison is strict and false when there was no cancel: a worker cancelled exactly
  // `grace` ago gets one more look.
  return cancel_start && now - *cancel_start > grace;
}

Result<bool> WorkerProcess::reap_if_exited() {
  // A child that is already reaped reports that it exited without asking the system again.
  if (child.reaped()) return true;
  QH_TRY_ASSIGN(status, child.try_wait());
  // An empty status means the child is still running.
  if (!status) return false;
  (void)child.wait();
  return true;
}

void WorkerProcess::kill_and_reap() {
  // The kill is skipped once the child is reaped, since its process id may by then belong to
  // another process.
  if (!child.reaped()) ::kill(child.pid(), SIGKILL);
  child.close_stdin();
  (void)child.wait();
}

Result<RunWorker> spawn_automation_worker(const RunnerState& state, const std::string& run_id) {
  // Arguments: the hidden role flag, the data directory, then the run id.
  QH_TRY_ASSIGN(process, spawn_worker(state, {"--quillhart-automation-worker", state.data_dir.string(), run_id},
                                      kAutomationWorker));
  return RunWorker{run_id, std::move(process)};
}

Result<ConversationWorker> spawn_conversation_worker(const RunnerState& state, const std::string& conversation_id,
                                                     int64_t turn) {
  QH_TRY_ASSIGN(process, spawn_worker(state,
                                      {"--quillhart-conversation-worker", state.data_dir.string(), conversation_id,
                                       std::to_string(turn)},
                                      kConversationWorker));
  return ConversationWorker{conversation_id, turn, std::move(process)};
}

Result<PollHelper> spawn_github_poll_helper(const RunnerState& state, const Automation& automation,
                                            const PollState& poll_state) {
  QH_TRY_ASSIGN(process, spawn_worker(state,
                                      {"--quillhart-github-poll", state.data_dir.string(), automation.id,
                                       std::to_string(automation.version), poll_state.generation},
                                      kPollHelper));
  // The start time is taken only after a successful spawn; the automation and poll state are
  // stored as copies in the helper.
  return PollHelper{std::move(process), WorkerClock::now(), automation, poll_state};
}

void stop_worker_child(WorkerProcess& worker, std::chrono::milliseconds grace) {
  // A worker whose lease was closed earlier has had that much of its grace.
  worker.cancel(WorkerClock::now());
  // Exit is checked before the grace, so a worker that has already exited is reaped and not
  // killed.
  for (;;) {
    auto exited = worker.reap_if_exited();
    // An error from the look also ends the stop, without a kill.
    if (!exited.ok() || *exited) return;
    if (worker.cancelled_longer_than(grace, WorkerClock::now())) {
      worker.kill_and_reap();
      return;
    }
    // With a grace of 100 ms, looks fall at about 0, 30, 60, 90 and 120 ms, and the kill comes at
    // the first look past 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

}  // namespace qh
