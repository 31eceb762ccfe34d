#pragma once
// The state the background scheduler's two threads share: the runner thread,
// which runs the scheduler loop, and the main thread, which serves the
// control socket. Both hold it through a shared pointer. The status sits
// behind a mutex that is only taken briefly to set or copy it; the stop flag
// is lock-free.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"

namespace qh {

// What the control socket reports about the scheduler.
struct SchedulerStatus {
  std::string message;
  std::string owner;
  bool running = false;
};

// The loop's timing limits. The scheduler process uses the defaults; tests
// running the loop in their own process pass shorter ones.
struct SchedulerLimits {
  // Sleep after each pass.
  std::chrono::milliseconds pass_pause{200};
  // A worker still alive this long after its lease was closed is killed.
  std::chrono::milliseconds kill_grace{10'000};
  // A GitHub poll helper running longer than this is cancelled.
  std::chrono::milliseconds helper_limit{90'000};
};

struct RunnerState {
  // The canonical task-store directory; the task store, the runner lock and
  // every worker invocation use it.
  std::filesystem::path data_dir;
  // The running program, started again for every worker.
  std::string executable;
  // This scheduler's owner token: a random version-4 UUID, lower-case.
  std::string owner;

  // Guarded by status_mutex. `status_poisoned` is set when a thread failed
  // while changing the status; the status is then unusable.
  std::mutex status_mutex;
  SchedulerStatus status;
  bool status_poisoned = false;

  // Set with release order, read with acquire order at the top of each pass.
  std::atomic<bool> stop{false};

  SchedulerLimits limits;

  // The runner thread, started by the scheduler process and joined by
  // runner_request_stop (which must run on another thread).
  std::thread runner;
};

// A new state with the status "Starting automation runner…", not running,
// and the stop flag low.
std::shared_ptr<RunnerState> runner_state_new(std::filesystem::path data_dir, std::string executable,
                                              std::string owner, SchedulerLimits limits = {});

// Sets the running flag and the message; the owner is left as it is.
// Leaves an unusable status unchanged.
void runner_set_status(RunnerState& state, bool running, std::string message);

// A copy of the status; for an unusable one: not running, "Automation runner
// state is unavailable" and the runner's owner.
SchedulerStatus runner_status_snapshot(RunnerState& state);

// Raises the stop flag, then waits for the runner thread (if started and
// not yet joined) to finish.
void runner_request_stop(RunnerState& state);

// The body of the runner thread: claims the scheduler ownership, repairs
// what an earlier scheduler left behind, then works in passes until asked to
// stop. Its error ends the scheduler.
Status scheduler_loop(const std::shared_ptr<RunnerState>& state);

// Starts the runner thread on `state`: it runs scheduler_loop and, when the
// loop fails, sets the status to not running with "Automation runner
// unavailable: " and the error's message.
void runner_thread_start(const std::shared_ptr<RunnerState>& state);

}  // namespace qh
