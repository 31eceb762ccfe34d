/*
 * Creates the state the runner and main threads share and guards its status: every set and copy
 * takes status_mutex, and once an exception has poisoned the status, later sets are ignored and
 * later copies report it unavailable. The runner thread's lambda holds its own copy of the shared
 * pointer, so the state lives as long as that thread needs it.
 */
#include "automations/background/runner_state.h"

#include <utility>

namespace qh {

std::shared_ptr<RunnerState> runner_state_new(std::filesystem::path data_dir, std::string executable,
                                              std::string owner, SchedulerLimits limits) {
  auto state = std::make_shared<RunnerState>();
  state->data_dir = std::move(data_dir);
  state->executable = std::move(executable);
  state->owner = std::move(owner);
  state->limits = limits;
  // Starts not running, so wait_for_runner keeps polling until scheduler_loop sets the running
  // status.
  state->status = SchedulerStatus{"Starting automation runner\u2026", state->owner, false};
  return state;
}

void runner_set_status(RunnerState& state, bool running, std::string message) {
  std::lock_guard<std::mutex> lock(state.status_mutex);
  if (state.status_poisoned) return;
  try {
    state.status.message = std::move(message);
    state.status.running = running;
  } catch (...) {
    // A status half changed is no status at all.
    state.status_poisoned = true;
  }
}

SchedulerStatus runner_status_snapshot(RunnerState& state) {
  std::lock_guard<std::mutex> lock(state.status_mutex);
  if (!state.status_poisoned) {
    try {
      return state.status;
    } catch (...) {
      // Copying failed (out of memory): report the status as unavailable.
    }
  }
  return SchedulerStatus{"Automation runner state is unavailable", state.owner, false};
}

void runner_request_stop(RunnerState& state) {
  state.stop.store(true, std::memory_order_release);
  // The thread check keeps the runner thread from joining itself, which std::thread reports by
  // throwing.
  if (state.runner.joinable() && state.runner.get_id() != std::this_thread::get_id()) state.runner.join();
}

void runner_thread_start(const std::shared_ptr<RunnerState>& state) {
  state->runner = std::thread([state] {
    Status result = scheduler_loop(state);
    // Only a failed loop touches the status here; a loop that reached shut_down has already set
    // "Automation runner stopped.".
    if (!result.ok()) runner_set_status(*state, false, "Automation runner unavailable: " + result.error().message());
  });
}

}  // namespace qh
