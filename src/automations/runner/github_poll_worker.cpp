/*
 * Runs one pass of the poll worker process. A lease-watch thread supplies the stop flag, which
 * also cancels the check. The definition and watch state are reread and compared with what the
 * scheduler passed in. Only a still-current, due watch is checked, and its outcome goes to the
 * events or error recorder.
 */
#include "automations/runner/github_poll_worker.h"

#include "process_group/lease_watch.h"
#include "automations/runner/github_poll_store.h"
#include "automations/runner/github_remote.h"
#include "core/clock.h"
#include "task_store/task_store.h"

namespace qh {

Result<GithubFetchResult> github_watch_check(const std::filesystem::path& workspace, const GithubWatch& watch,
                                             const PollState& state, const std::atomic<bool>& cancel,
                                             std::chrono::milliseconds budget) {
  QH_TRY_ASSIGN(remote, github_remote_resolve(workspace, watch.remote));
  // The remote is resolved on every check, so one that now names another repository fails the
  // check and is counted as a failure.
  if (!github_same_repository(remote.repository, watch.repository)) {
    return AppError("The GitHub remote changed. Review and save the watch again");
  }
  return github_poll_fetch_issues(remote.gh.path, remote.checkout.root, watch, state, cancel, budget);
}

Status github_poll_worker_main(const std::filesystem::path& data_dir, const std::string& automation_id,
                               int64_t version, const std::string& generation) {
  const StopFlag stop = spawn_lease_watch_thread();
  QH_TRY_ASSIGN(store, task_store_open_at(data_dir));
  QH_TRY_ASSIGN(found, automation_load_with_poll_state(store, automation_id));
  if (!found) return ok_status();
  const auto& [automation, state] = *found;
  const auto* trigger = std::get_if<GithubTrigger>(&automation.config.trigger);
  // A next_run_at in the future means this pass is no longer due.
  if (!automation.config.enabled || automation.version != version || state.generation != generation ||
      automation.next_run_at > clock_now_ms() || trigger == nullptr) {
    return ok_status();
  }
  auto outcome = github_watch_check(automation.workspace, trigger->watch, state, *stop);
  // A worker whose scheduler has gone records nothing; the watch stays due.
  if (stop->load(std::memory_order_acquire)) return ok_status();
  // The clock is read after the check, so the next check is counted from its end.
  if (!outcome.ok()) return github_poll_record_error(store, automation, state.generation, outcome.error(), clock_now_ms());
  return github_poll_record_events(store, automation, state, *outcome, clock_now_ms());
}

}  // namespace qh
