// The proof that the issue is real: the reproduction, run by the controller
// on the base commit before any provider touches the code, must fail and
// say something.

#include <fmt/format.h>

#include "core/text.h"
#include "maintenance/job/handoff_package.h"
#include "maintenance/job/git_ops.h"
#include "maintenance/job/job_steps.h"
#include "maintenance/workspace/maintenance_workspace.h"

namespace qh {

namespace {

// True as soon as one line still has characters after trimming; empty text, or text of only spaces
// and line breaks such as "\n  \n", gives false.
bool has_nonblank_line(std::string_view text) {
  for (std::string_view line : text_lines(text)) {
    if (!trim(line).empty()) return true;
  }
  return false;
}

// The regression artifact digest goes into the caller's string before the deadline check and the
// run, so it is set even when this step later stops.
StepOutcome reproduce_and_judge(MaintenanceRunContext& ctx, JobRunState& run, std::string& artifact) {
  QH_TRY_ASSIGN(digest, regression_artifact_digest(ctx.workspace, ctx.contract.regression_test_paths));
  artifact = std::move(digest);
  QH_TRY_STATUS(job_deadline_passed(ctx.stop));
  JobTransition t;
  t.event_detail = "running the reproduction on the base commit";
  QH_TRY_STATUS(maintenance_job_transition(ctx, run, JobState::Reproducing, t));
  QH_TRY_ASSIGN(base, run_maintenance_check(ctx.contract.reproduction, ctx.workspace, ctx.stop));
  // The base run is kept on the run state whatever the verdict below turns out to be.
  run.durations.push_back(base.duration_ms);
  run.base_run = base;
  if (base.exit_code == 0) {
    maintenance_job_record_step_text(run, "reproduce", JobStepStatus::Fail,
                                     fmt::format("already passing in {}ms", base.duration_ms));
    return step_stop(StepFailure{"the reproduction already passes on the base commit", "reproduce", JobState::Failed,
                                 FailureCategory::ReproductionNotFailing});
  }
  // Silence means both streams are blank; a failing run that prints only to stderr still passes
  // this step.
  if (!has_nonblank_line(base.stdout_text) && !has_nonblank_line(base.stderr_text)) {
    maintenance_job_record_step_text(run, "reproduce", JobStepStatus::Fail, "no output");
    return step_stop(StepFailure{"the reproduction failed without printing anything", "reproduce", JobState::Failed,
                                 FailureCategory::Configuration});
  }
  maintenance_job_record_step_text(run, "reproduce", JobStepStatus::Pass,
                                   fmt::format("exit {} in {}ms", base.exit_code, base.duration_ms));
  return step_continue();
}

}  // namespace

// On a resumed job the worktree may hold an earlier turn's unfinished changes. They are stashed so
// that the reproduction runs on the base commit, and popped back afterwards. The pathspec leaves
// `.quillhart` in place, and a stash is pushed only when something changed, so the pop takes only
// the entry this call made.
StepOutcome run_base_reproduction(MaintenanceRunContext& ctx, JobRunState& run, std::string& artifact) {
  bool stashed = false;
  if (run.resumed) {
    QH_TRY_ASSIGN(changed, worktree_changed_paths(ctx.workspace));
    if (!changed.empty()) {
      QH_TRY_STATUS(run_git_as_maintenance(ctx.workspace,
                                           {"stash", "push", "--include-untracked", "--message",
                                            "quillhart: partial work of a provider turn", "--", ".",
                                            ":(exclude).quillhart"},
                                           GitPathspecs::Native));
      stashed = true;
    }
  }
  StepOutcome outcome = reproduce_and_judge(ctx, run, artifact);
  // Once a stash was pushed, the pop runs whatever the reproduction returned, an error included.
  if (!stashed) return outcome;
  Status popped = run_git_as_maintenance(ctx.workspace, {"stash", "pop", "--quiet"});
  if (popped.ok()) {
    maintenance_job_record_step_text(run, "restore", JobStepStatus::Pass,
                                     "the earlier turn's partial work is back in the worktree");
    return outcome;
  }
  const std::string error = popped.error().to_string();
  // A failed pop replaces the reproduction's outcome with a Blocked stop, because the earlier work
  // remains only in the stash.
  maintenance_job_record_step_text(run, "restore", JobStepStatus::Fail, error);
  return step_stop(StepFailure{fmt::format("the earlier turn's partial work could not be put back after the "
                                           "reproduction; it is kept in the workspace's `git stash list`: {}",
                                           error),
                               "restore", JobState::Blocked, FailureCategory::GitOperation});
}

}  // namespace qh
