/*
 * Runs the runner thread's life: open the store, take the runner lock, claim scheduler ownership,
 * repair leftovers, run passes, then shut down. Once ownership is claimed, shut_down runs whether
 * repair or a pass failed, so workers are stopped and the ownership released before the lock goes.
 * A failure before the claim returns at once without shut_down. SchedulerWorkers is created here
 * and lives only on this thread.
 */
#include <thread>
#include <utility>

#include "automations/background/runner_state.h"
#include "automations/background/scheduler_pass.h"
#include "automations/background/scheduler_store.h"
#include "conversations/conversation_stop.h"
#include "core/clock.h"
#include "logging/log_macros.h"
#include "task_store/task_store.h"

namespace qh {

namespace {

constexpr std::string_view kRunningMessage =
    "Background scheduler running; closing Quillhart does not stop it. At most two automation runs execute at "
    "once. Missed elapsed-time intervals coalesce into one run; interrupted runs pause their schedule for review.";

// Repairs what an earlier scheduler left active.
Status repair_earlier_work(TaskStore& store, std::string_view owner) {
  // This scheduler's owner is passed here; shut_down passes an empty owner instead.
  QH_TRY_STATUS(interrupt_foreign_runs(store, clock_now_ms(), owner));
  return stop_live_conversations(store);
}

Status run_passes(RunnerState& state, TaskStore& store, SchedulerWorkers& workers) {
  for (;;) {
    QH_TRY_ASSIGN(end, scheduler_pass(state, store, workers));
    // Only a stopping pass with no workers left returns Finished; a pass error leaves at once and
    // becomes shut_down's `ended`.
    if (end == PassEnd::Finished) return ok_status();
    std::this_thread::sleep_for(state.limits.pass_pause);
  }
}

// Stops every worker still live, records what they left active, interrupts
// whatever is still queued or running and releases the ownership. The first
// error among the passes', the release's and the interruption's is the
// loop's result.
Status shut_down(RunnerState& state, TaskStore& store, SchedulerWorkers& workers, Status ended) {
  // Released before any worker is stopped; its result is kept and reported only if `ended`
  // succeeded.
  Status released = release_scheduler_owner(store, state.owner);
  // Every lease first, so the waits below overlap.
  const auto now = WorkerClock::now();
  for (auto& [key, w] : workers.conversations) w.process.cancel(now);
  for (auto& [id, w] : workers.runs) w.process.cancel(now);
  if (workers.poll_helper) workers.poll_helper->process.cancel(now);
  for (auto& [id, w] : workers.runs) {
    stop_worker_child(w.process, state.limits.kill_grace);
    Status finished = finish_run_if_active(store, w.run_id, "Quillhart stopped the automation worker");
    if (!finished.ok()) QH_LOG_DEBUG("run {} not marked stopped: {}", w.run_id, finished.error().to_string());
  }
  for (auto& [key, w] : workers.conversations) {
    stop_worker_child(w.process, state.limits.kill_grace);
    Status stopped =
        conversation_stop_turn(store, w.conversation_id, w.turn, "Quillhart stopped the conversation worker");
    if (!stopped.ok()) {
      QH_LOG_DEBUG("conversation {} turn {} not marked stopped: {}", w.conversation_id, w.turn,
                   stopped.error().to_string());
    }
  }
  if (workers.poll_helper) stop_worker_child(workers.poll_helper->process, state.limits.kill_grace);
  // Drops the handles of every worker, now stopped.
  workers = SchedulerWorkers();
  // The interruption and the conversation stop run whatever the earlier steps returned.
  auto interrupted = interrupt_foreign_runs(store, clock_now_ms(), "");
  Status conversations_stopped = stop_live_conversations(store);
  runner_set_status(state, false, "Automation runner stopped.");
  // Errors are reported in this order: the passes', the release's, the interruption's, then the
  // conversation stop's.
  if (!ended.ok()) return ended;
  if (!released.ok()) return released;
  if (!interrupted.ok()) return std::move(interrupted).error();
  return conversations_stopped;
}

}  // namespace

Status scheduler_loop(const std::shared_ptr<RunnerState>& state_ptr) {
  RunnerState& state = *state_ptr;
  QH_TRY_ASSIGN(store, task_store_open_at(state.data_dir));
  // Held across the passes and shut_down, and released only after shut_down has returned.
  QH_TRY_ASSIGN(runner_lock, acquire_automation_runner_lock(state.data_dir));
  QH_TRY_STATUS(claim_scheduler_owner(store, state.owner));
  SchedulerWorkers workers;
  // A failed repair skips the running status and the passes, but shut_down still runs.
  Status ended = repair_earlier_work(store, state.owner);
  if (ended.ok()) {
    runner_set_status(state, true, std::string(kRunningMessage));
    ended = run_passes(state, store, workers);
  }
  Status result = shut_down(state, store, workers, std::move(ended));
  runner_lock.release();
  return result;
}

}  // namespace qh
