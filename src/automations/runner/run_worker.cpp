/*
 * Executes one queued automation run from start to finish. It marks the run running, checks the
 * project, GitHub remote and provider, resolves the git base, and creates a worktree when the fork
 * plan asks for one. It then builds the command, supervises the child through
 * run_automation_process, and records the outcome and change summary. Every failure after
 * mark_running goes through record_failure, which uses the lease stop flag to name the run
 * cancelled or failed. The record is saved at several points, each time through
 * automation_run_save_if_active.
 */
#include "automations/runner/run_worker.h"

#include <iostream>

#include "automations/automation_run_json.h"
#include "automations/automation_run_store.h"
#include "automations/fork_policy/fork_plan.h"
#include "provider_driver/captured_runners.h"
#include "provider_driver/child_environment.h"
#include "process_group/lease_watch.h"
#include "redact/output_redaction.h"
#include "automations/runner/github_remote.h"
#include "automations/runner/provider_lookup.h"
#include "automations/runner/run_command.h"
#include "automations/runner/run_process.h"
#include "core/clock.h"
#include "core/paths.h"
#include "core/text.h"
#include "logging/log_macros.h"
#include "store/statement.h"
#include "store/transaction.h"
#include "task_store/task_store.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// Becomes the run's error whenever the final status is "outputLimit".
constexpr std::string_view kOutputLimitError = "Output exceeded 2 MiB per stream; the owned process group was stopped.";
constexpr std::string_view kChangesUnavailable =
    "Change summary unavailable. Open the retained worktree to inspect its state.";

// Acquire load of the lease watch flag. The flag both cancels git and provider steps and decides
// between "cancelled" and "failed" on failure.
bool raised(const std::atomic<bool>& stop) { return stop.load(std::memory_order_acquire); }

// queued → running, in one transaction; nothing is written otherwise.
Result<AutomationRun> mark_running(TaskStore& store, const std::string& run_id, int64_t now) {
  // The load, check and update share one immediate transaction that commits only at the end. Any
  // early return writes nothing.
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(store.get()));
  QH_TRY_ASSIGN(run, automation_run_load(store, run_id));
  // A run whose cancel was already requested is refused in the same way as one that left the
  // queued state.
  if (run.status != kRunQueued || run.cancel_requested) return AppError("Run is no longer queued");
  run.status = std::string(kRunRunning);
  run.started_at = now;
  std::string record;
  automation_run_to_json(run, record);
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), "UPDATE automation_runs SET status='running',record=?2 WHERE id=?1"));
  QH_TRY_STATUS(stmt.bind(run_id, record));
  QH_TRY_STATUS(stmt.run());
  QH_TRY_STATUS(tx.commit());
  return run;
}

Status check_github_remote(const AutomationRun& run, const fs::path& project) {
  const auto* gh = std::get_if<GithubTrigger>(&run.automation.config.trigger);
  // Only runs queued from an event under a GitHub trigger are checked. For them, the remote is
  // resolved again and must still name the watched repository.
  if (!run.trigger_event || gh == nullptr) return ok_status();
  QH_TRY_ASSIGN(remote, github_remote_resolve(project, gh->watch.remote));
  if (!github_same_repository(remote.repository, gh->watch.repository)) {
    return AppError("GitHub remote changed after this event was queued. Inspect the definition before retrying");
  }
  return ok_status();
}

// fs::canonical needs the path to exist and resolves links. Its error code becomes an errno-based
// AppError.
Result<fs::path> canonical(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return AppError::from_errno(ec.value());
  return out;
}

// What the run works on once its checks passed.
struct PreparedRun {
  fs::path project;
  fs::path workdir;
  ForkPlan plan;
  std::optional<ProviderCapabilityCheck> provider;  // agent runs
};

Result<ProviderCapabilityCheck> check_provider(const fs::path& data_home, const AutomationRun& run,
                                               const fs::path& project, const std::atomic<bool>& stop) {
  if (!run.revision) return AppError("Saved task revision is unavailable");
  const AgentKind agent = run.revision->config.agent;
  // Event-triggered runs accept only Claude, Codex or Agy. Any other agent is refused before its
  // executable is looked up.
  if (run.trigger_event && agent != AgentKind::Claude && agent != AgentKind::Codex && agent != AgentKind::Agy) {
    return AppError("GitHub triggers need a provider with an enforced sandbox or approval gate. " +
                    std::string(agent_kind_name(agent)) +
                    " has none, so it cannot act on issue or pull request text. Choose a task that uses Codex, "
                    "Claude or Antigravity, or trigger on a schedule instead");
  }
  ProviderCapabilityCheck check = provider_executable_locate(data_home, agent, project, stop);
  if (!check.passed) return AppError(check.message);
  if (!check.executable) return AppError("Provider executable is unavailable");
  return check;
}

// Steps before the launch: the project, the GitHub remote, the provider,
// the repository root and base commit, and the run's workspace.
Result<PreparedRun> prepare_run(const fs::path& data_home, const fs::path& dir, TaskStore& store, AutomationRun& run,
                                const std::atomic<bool>& stop) {
  PreparedRun prepared;
  auto project = canonical(run.automation.workspace);
  // A missing or unresolvable workspace keeps its system error, with "Project is unavailable" as
  // context.
  if (!project.ok()) return std::move(project).error().context("Project is unavailable");
  prepared.project = *project;
  QH_TRY_STATUS(check_github_remote(run, prepared.project));
  if (std::holds_alternative<AgentExecution>(run.automation.config.execution)) {
    QH_TRY_ASSIGN(check, check_provider(data_home, run, prepared.project, stop));
    prepared.provider = std::move(check);
  }

  QH_TRY_ASSIGN(top, run_git_cancellable(prepared.project, {"rev-parse", "--show-toplevel"}, stop));
  QH_TRY_ASSIGN(root, canonical(std::string(trim(top.out_text()))));
  // Compares canonical paths by component, so a subfolder of a repository is refused; the project
  // must be the top level itself.
  if (!paths_equal_by_components(root, prepared.project)) {
    return AppError("Choose the repository root for automated runs");
  }
  QH_TRY_ASSIGN(head, run_git_cancellable(prepared.project, {"rev-parse", "--verify", "HEAD^{commit}"}, stop));
  // The raw output is checked for UTF-8 before trimming.
  if (!is_valid_utf8(head.out)) return AppError("Git printed a base commit that is not valid UTF-8");
  const std::string base(trim(head.out));

  const ForkSettings& fork = run.automation.config.fork;
  prepared.plan = plan_run_fork(fork.policy, fork.cleanup, run.id, run.automation.config.name);
  // Without a checkout, the run works in the project folder itself. Any worktree and branch left
  // in the record are cleared.
  if (!prepared.plan.checkout) {
    run.worktree.reset();
    run.branch.reset();
    run.base_head = base;
    QH_TRY_STATUS(automation_run_save_if_active(store, run));
    prepared.workdir = prepared.project;
    return prepared;
  }
  QH_TRY_ASSIGN(path, prepare_run_checkout_path(dir, run.id));
  QH_TRY_ASSIGN(branch, fork_plan_branch(prepared.plan));
  run.worktree = utf8_lossy(path.native());
  run.branch = branch;
  run.base_head = base;
  // The worktree path and branch are saved before `git worktree add` runs, so a failed add still
  // leaves them in the record.
  QH_TRY_STATUS(automation_run_save_if_active(store, run));
  if (!is_valid_utf8(path.native())) return AppError("Invalid worktree location");
  // Creates the new branch at the base commit, checked out at the run's own path.
  QH_TRY_STATUS(run_git_cancellable(prepared.project, {"worktree", "add", "-b", branch, path.native(), base}, stop));
  prepared.workdir = path;
  return prepared;
}

Result<ChildCommand> build_command(const AutomationRun& run, const PreparedRun& prepared) {
  if (const auto* cmd = std::get_if<CommandExecution>(&run.automation.config.execution)) {
    return automation_command_command(*cmd, prepared.workdir, run);
  }
  // Agent runs rely on prepared.provider, which prepare_run sets for every AgentExecution.
  const ProviderCapabilityCheck& check = *prepared.provider;
  QH_TRY_ASSIGN(revision, automation_reroot_skills(*run.revision, prepared.project, prepared.workdir));
  QH_TRY_ASSIGN(args, automation_agent_args(revision.config.agent, check, automation_agent_prompt(run, revision)));
  return automation_agent_command(*check.executable, prepared.workdir, std::move(args), run);
}

// `git status` and the diff stat against the base, both redacted; or the
// sentence that says they could not be had.
void summarize_changes(AutomationRun& run, const fs::path& workdir, const std::atomic<bool>& stop) {
  auto summary = [&]() -> Result<std::string> {
    // If either git call fails, the summary falls back to kChangesUnavailable; a raised stop flag
    // cancels both calls.
    QH_TRY_ASSIGN(status, run_git_cancellable(workdir, {"status", "--short", "--untracked-files=normal"}, stop));
    QH_TRY_ASSIGN(diff, run_git_cancellable(workdir,
                                            {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--stat",
                                             run.base_head.value_or(""), "--"},
                                            stop));
    return redact_output_env_secrets(status.out) + "\n" + redact_output_env_secrets(diff.out);
  }();
  run.changes = summary.ok() ? std::move(summary).value() : std::string(kChangesUnavailable);
  run.changes_truncated = false;
  // For example, a 200,000-byte summary exceeds 131,072 bytes and is cut to its first 65,536
  // characters, marked truncated. The limit counts bytes, but the cut counts characters.
  if (run.changes.size() > kChangeSummaryMaxBytes) {
    run.changes = str_take_chars(run.changes, kChangeSummaryKeptChars);
    run.changes_truncated = true;
  }
}

void record_outcome(AutomationRun& run, const ChildRunResult& outcome, RunProgress& progress) {
  // Reuses the redaction cache, so output that has not grown since the last progress step is not
  // redacted again.
  run.stdout_text = progress.out.update(outcome.out);
  run.stderr_text = progress.err.update(outcome.err);
  run.exit_code = outcome.exit_code();
  // A capture stopped by timeout, output limit or cancel takes that name as the status. Otherwise
  // exit code 0 gives "exited" and any other code gives "failed".
  if (auto stop_reason = capture_stop_name(outcome.end)) {
    run.status = std::string(*stop_reason);
  } else {
    run.status = outcome.exit_code() == 0 ? "exited" : "failed";
  }
  // The output-limit message takes precedence over a pause sentence still in force.
  if (run.status == "outputLimit") {
    run.error = std::string(kOutputLimitError);
  } else if (progress.pause_in_force) {
    // The spending guard's notice lived only until the next progress step;
    // a run that ended while paused says why it never finished.
    run.error = *progress.pause_in_force;
  }
}

void post_to_notice(const AutomationRun& run) {
  // Only prints a notice to stderr; the run record is unchanged.
  if (run.automation.config.post_to.empty()) return;
  std::cerr << "quillhart: postTo is set, but this build has no connector to post run results to; nothing was "
               "posted\n"
            << std::flush;
}

Status record_failure(TaskStore& store, AutomationRun& run, const std::atomic<bool>& stop, const AppError& failure) {
  run.status = raised(stop) ? "cancelled" : "failed";
  // The failure message is redacted before it is stored.
  run.error = redact_output_env_secrets(failure.message());
  run.finished_at = clock_now_ms();
  return automation_run_save_if_active(store, run);
}

}  // namespace

Status execute_automation_run(const fs::path& data_home, const fs::path& dir, const std::string& run_id) {
  // The stop flag rises when the lease watch thread sees the lease end.
  const StopFlag stop_flag = spawn_lease_watch_thread();
  const std::atomic<bool>& stop = *stop_flag;
  QH_TRY_ASSIGN(store, task_store_open_at(dir));
  QH_TRY_ASSIGN(run, mark_running(store, run_id, clock_now_ms()));

  auto prepared = prepare_run(data_home, dir, store, run, stop);
  // If prepare_run fails after creating the worktree, the checkout is not removed here.
  if (!prepared.ok()) return record_failure(store, run, stop, prepared.error());
  if (raised(stop)) return record_failure(store, run, stop, AppError("Run cancelled before provider launch"));
  auto command = build_command(run, *prepared);
  if (!command.ok()) return record_failure(store, run, stop, command.error());

  std::optional<AgentKind> agent;
  // Set only for agent runs with a provider check, which makes run_progress_step run the spending
  // guard.
  if (run.revision && prepared->provider) agent = run.revision->config.agent;
  RunProgress progress{store, run, agent, prepared->workdir, data_home,
                       std::chrono::steady_clock::now() - kRunSpendingCheckEvery, {}, {}, {}};
  // Minutes are widened to int64 before multiplying; for example, 30 minutes gives a limit of
  // 1,800 seconds.
  const auto limit = std::chrono::seconds(static_cast<int64_t>(run.automation.config.timeout_minutes) * 60);
  auto outcome = run_automation_process(*command, limit, stop, progress);
  if (!outcome.ok()) return record_failure(store, run, stop, outcome.error());

  record_outcome(run, *outcome, progress);
  summarize_changes(run, prepared->workdir, stop);
  // Removal happens only for checkouts whose cleanup policy removes for this final status. A git
  // failure is only logged.
  if (prepared->plan.checkout && fork_cleanup_removes(prepared->plan.cleanup, run.status)) {
    // What git says does not change the outcome; the branch always stays.
    auto removed =
        run_git_cancellable(prepared->project, {"worktree", "remove", "--force", prepared->workdir.native()}, stop);
    if (!removed.ok()) {
      QH_LOG_DEBUG("run {}: checkout {} not removed: {}", run.id, display_path(prepared->workdir),
                   removed.error().to_string());
    }
  }
  post_to_notice(run);
  // The finish time is taken after the summary, cleanup and notice, right before the final save.
  run.finished_at = clock_now_ms();
  return automation_run_save_if_active(store, run);
}

}  // namespace qh
