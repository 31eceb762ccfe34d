/*
 * A pass reads the stop flag once, then reaps conversation workers, the poll helper and run
 * workers in that order. While stopping it only reaps, returning Finished once nothing is left;
 * otherwise it then starts conversation workers and a poll helper, queues due interval and GitHub
 * runs, and starts run workers. Workers stay in SchedulerWorkers across passes; each reaper erases
 * an entry only after its process has exited or been killed. Any store error returns at once,
 * leaving the workers in place for shut_down.
 */
#include "automations/background/scheduler_pass.h"

#include <sys/wait.h>

#include <vector>

#include "automations/background/runner_state.h"
#include "automations/background/scheduler_queue.h"
#include "automations/background/scheduler_store.h"
#include "conversations/conversation_stop.h"
#include "automations/runner/github_poll_store.h"
#include "conversations/conversation_store.h"
#include "core/clock.h"
#include "core/fd_io.h"
#include "task_store/task_store.h"

namespace qh {

namespace {

void report_paused(const std::vector<PausedAutomation>& paused) {
  // Each paused automation goes to standard error as one line; write errors are ignored.
  for (const PausedAutomation& p : paused) (void)write_all(2, paused_automation_line(p) + "\n");
}

Status reap_conversation_workers(RunnerState& state, TaskStore& store, SchedulerWorkers& workers, bool stopping) {
  for (auto it = workers.conversations.begin(); it != workers.conversations.end();) {
    ConversationWorker& w = it->second;
    // When stopping, every worker is cancelled without asking the store; otherwise only one whose
    // turn has gone stale.
    bool cancel = stopping;
    if (!stopping) {
      QH_TRY_ASSIGN(stale, conversation_turn_is_stale(store, w.conversation_id, w.turn));
      cancel = stale;
    }
    if (cancel) w.process.cancel(WorkerClock::now());
    QH_TRY_ASSIGN(exited, w.process.reap_if_exited());
    // A worker cancelled more than kill_grace ago (10 s by default) and still alive is killed, so
    // a pass never waits on it.
    if (!exited && w.process.cancelled_longer_than(state.limits.kill_grace, WorkerClock::now())) {
      w.process.kill_and_reap();
      exited = true;
    }
    if (!exited) {
      ++it;
      continue;
    }
    // Every reaped worker, however it ended, goes through conversation_stop_turn with this
    // message; a store error here keeps the entry for the next pass or shut_down.
    QH_TRY_STATUS(conversation_stop_turn(store, w.conversation_id, w.turn,
                                         "Conversation worker stopped before recording its result; inspect the "
                                         "retained worktree"));
    it = workers.conversations.erase(it);
  }
  return ok_status();
}

bool exited_successfully(const WorkerProcess& process) {
  const std::optional<int> status = process.child.exit_status();
  // Only a normal exit with code 0 counts; a signal or an unknown status counts as failure.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

Status record_poll_failure(TaskStore& store, const PollHelper& helper, const char* message) {
  return github_poll_record_error(store, helper.automation, helper.poll_state.generation, AppError(message),
                                  clock_now_ms());
}

Status reap_poll_helper(RunnerState& state, TaskStore& store, SchedulerWorkers& workers, bool stopping) {
  if (!workers.poll_helper) return ok_status();
  PollHelper& h = *workers.poll_helper;
  QH_TRY_ASSIGN(loaded, automation_load_with_poll_state(store, h.automation.id));
  const auto overdue = [&] { return WorkerClock::now() - h.started > state.limits.helper_limit; };
  // Cancelled when the automation is gone, when stopping, when its definition or watch changed
  // since the helper started, or when it ran past helper_limit (90 s by default).
  if (!loaded || stopping || !poll_helper_still_current(h.automation.version, h.poll_state.generation, loaded) ||
      overdue()) {
    h.process.cancel(WorkerClock::now());
  }
  QH_TRY_ASSIGN(exited, h.process.reap_if_exited());
  if (exited) {
    // Nothing is recorded while stopping; otherwise a nonzero exit, or running past the limit even
    // with a clean exit, is recorded as a failed check.
    if (!stopping && (!exited_successfully(h.process) || overdue())) {
      QH_TRY_STATUS(record_poll_failure(store, h, "GitHub polling helper stopped before finishing its check"));
    }
    workers.poll_helper.reset();
    return ok_status();
  }
  // Reached only while the helper is still alive.
  if (h.process.cancelled_longer_than(state.limits.kill_grace, WorkerClock::now())) {
    stop_worker_child(h.process, state.limits.kill_grace);
    if (!stopping) QH_TRY_STATUS(record_poll_failure(store, h, "GitHub polling helper exceeded its shutdown limit"));
    workers.poll_helper.reset();
  }
  return ok_status();
}

Status reap_run_workers(RunnerState& state, TaskStore& store, SchedulerWorkers& workers, bool stopping) {
  for (auto it = workers.runs.begin(); it != workers.runs.end();) {
    RunWorker& w = it->second;
    bool cancel = stopping;
    if (!stopping) {
      // Cancellation is asked for through the store, read afresh for each run on every pass.
      QH_TRY_ASSIGN(requested, automation_run_cancel_requested(store, w.run_id));
      cancel = requested;
    }
    if (cancel) w.process.cancel(WorkerClock::now());
    QH_TRY_ASSIGN(exited, w.process.reap_if_exited());
    if (exited) {
      QH_TRY_STATUS(finish_run_if_active(store, w.run_id, "The automation worker exited before recording a result"));
    } else if (w.process.cancelled_longer_than(state.limits.kill_grace, WorkerClock::now())) {
      w.process.kill_and_reap();
      QH_TRY_STATUS(finish_run_if_active(store, w.run_id,
                                         "Worker did not finish cancellation in time; inspect the retained worktree"));
    } else {
      ++it;
      continue;
    }
    // Reached only for a run that exited or was killed; the others continued above.
    it = workers.runs.erase(it);
  }
  return ok_status();
}

Status start_conversation_workers(RunnerState& state, TaskStore& store, SchedulerWorkers& workers) {
  QH_TRY_ASSIGN(queued, list_queued_conversations(store, state.owner));
  for (const QueuedConversation& row : queued) {
    // kMaxConversationWorkers is 2: once two are live, the rest of the queue waits for a later
    // pass.
    if (workers.conversations.size() >= kMaxConversationWorkers) break;
    // With one worker live, a queued row of that same conversation is skipped, so one conversation
    // never has two workers at once.
    if (workers.conversations.size() == 1 && workers.conversations.begin()->second.conversation_id == row.id) continue;
    auto started = spawn_conversation_worker(state, row.id, row.turn);
    if (!started.ok()) {
      // A failed spawn ends the turn with the spawn error's text and the loop moves on to the next
      // row.
      QH_TRY_STATUS(conversation_stop_turn(store, row.id, row.turn, started.error().to_string()));
      continue;
    }
    const auto key = std::make_pair(row.id, row.turn);
    // emplace leaves an existing entry in place, so erasing first lets the new worker replace any
    // under the same conversation and turn.
    workers.conversations.erase(key);
    workers.conversations.emplace(key, std::move(started).value());
  }
  return ok_status();
}

Status start_poll_helper(RunnerState& state, TaskStore& store, SchedulerWorkers& workers) {
  // At most one poll helper at a time; while it lives no watch is selected, so no paused
  // automations are reported either.
  if (workers.poll_helper) return ok_status();
  QH_TRY_ASSIGN(selection, select_due_github_watch(store, clock_now_ms()));
  // Paused automations are reported even when no watch is due.
  report_paused(selection.paused);
  if (!selection.due) return ok_status();
  const DueWatch& due = *selection.due;
  auto started = spawn_github_poll_helper(state, due.automation, due.poll_state);
  if (!started.ok()) {
    // A failed spawn is recorded as a poll error at the watch's generation; only a failure to
    // record it ends the pass.
    return github_poll_record_error(store, due.automation, due.poll_state.generation, started.error(),
                                    clock_now_ms());
  }
  workers.poll_helper = std::move(started).value();
  return ok_status();
}

Status queue_due_runs(RunnerState& state, TaskStore& store) {
  // Each queue call takes its own clock reading.
  QH_TRY_ASSIGN(interval, queue_due_interval_automations(store, clock_now_ms(), state.owner));
  report_paused(interval.paused);
  QH_TRY_ASSIGN(github, queue_due_github_automations(store, clock_now_ms(), state.owner));
  report_paused(github.paused);
  return ok_status();
}

Status start_run_workers(RunnerState& state, TaskStore& store, SchedulerWorkers& workers) {
  QH_TRY_ASSIGN(queued, list_queued_runs(store, state.owner));
  for (const std::string& id : queued) {
    if (workers.runs.size() >= kMaxRunWorkers) break;
    // A run that already has a worker is skipped; kMaxRunWorkers is 2.
    if (workers.runs.contains(id)) continue;
    auto started = spawn_automation_worker(state, id);
    if (!started.ok()) {
      QH_TRY_STATUS(finish_run_if_active(store, id, started.error().to_string()));
      continue;
    }
    workers.runs.emplace(id, std::move(started).value());
  }
  return ok_status();
}

}  // namespace

bool poll_helper_still_current(int64_t version, std::string_view generation,
                               const std::optional<std::pair<Automation, PollState>>& loaded) {
  // For example, a helper started at version 3 and generation "g" stops being current once the
  // definition is at version 4, once the watch's generation differs, or once the automation is
  // disabled.
  return loaded && loaded->first.config.enabled && loaded->first.version == version &&
         loaded->second.generation == generation;
}

Result<PassEnd> scheduler_pass(RunnerState& state, TaskStore& store, SchedulerWorkers& workers) {
  const bool stopping = state.stop.load(std::memory_order_acquire);
  // Released again on every stopping pass until the pass returns Finished.
  if (stopping) QH_TRY_STATUS(release_scheduler_owner(store, state.owner));
  QH_TRY_STATUS(reap_conversation_workers(state, store, workers, stopping));
  QH_TRY_STATUS(reap_poll_helper(state, store, workers, stopping));
  QH_TRY_STATUS(reap_run_workers(state, store, workers, stopping));
  // A stopping pass never starts anything.
  if (stopping) return workers.empty() ? PassEnd::Finished : PassEnd::Continue;
  QH_TRY_STATUS(start_conversation_workers(state, store, workers));
  QH_TRY_STATUS(start_poll_helper(state, store, workers));
  QH_TRY_STATUS(queue_due_runs(state, store));
  QH_TRY_STATUS(start_run_workers(state, store, workers));
  return PassEnd::Continue;
}

}  // namespace qh
