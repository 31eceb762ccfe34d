// The provider's edits become one reviewable commit of admitted paths on the
// job branch, or the job stops.

#include <fmt/format.h>

#include "core/text.h"
#include "handoff/ledger.h"
#include "logging/log_macros.h"
#include "maintenance/evidence/evidence_records.h"
#include "handoff/ledger_update.h"
#include "maintenance/job/git_ops.h"
#include "maintenance/job/job_steps.h"
#include "maintenance/policy/contract.h"
#include "maintenance/workspace/maintenance_workspace.h"

namespace qh {

namespace {

// The receipt this attempt settles, as decided and stored in the run.
Result<std::optional<std::string>> settled_receipt(MaintenanceRunContext& ctx, JobRunState& run) {
  // A receipt already settled in this run is reused, so repeated calls return the same one.
  if (run.handoff_receipt) return run.handoff_receipt;
  // Only a resumed run that has handed off looks its receipt up in the ledger. The lock lives only
  // for the read in the inner block and is released before the entries are searched.
  if (run.resumed && run.handoffs != 0) {
    std::vector<LedgerEntry> entries;
    {
      QH_TRY_ASSIGN(lock, ledger_lock(ctx.workspace));
      QH_TRY_ASSIGN(read, ledger_read_entries(lock, ctx.workspace));
      entries = std::move(read);
    }
    const LedgerEntry* chosen = nullptr;
    // Picks the automatic handoff entry with the latest ts, and with >= a tie goes to the one
    // listed later. If none matches, the run keeps no receipt and none is returned.
    for (const auto& e : entries) {
      if (e.kind != "handoff" || !e.auto_) continue;
      if (chosen == nullptr || e.ts >= chosen->ts) chosen = &e;
    }
    if (chosen != nullptr) run.handoff_receipt = chosen->id;
    return run.handoff_receipt;
  }
  // Without a resume and a handoff no receipt applies, and the handoff step is recorded as
  // skipped.
  maintenance_job_record_step_text(run, "handoff", JobStepStatus::Skip, "the first provider finished");
  return std::optional<std::string>();
}

// Steps 2 to 6: stage, commit, and judge the change. The new head, or
// nothing when it is still the base.
Result<std::optional<std::string>> commit_and_judge(MaintenanceRunContext& ctx) {
  // Renames are split into a deletion and an addition, so that the old
  // path of a moved file is judged as well as the new one.
  QH_TRY_ASSIGN(status, maintenance_git_run(ctx.workspace, {"status", "--porcelain", "-uall", "--no-renames"}));
  if (!is_valid_utf8(status.out)) return AppError("git status printed text that is not UTF-8");
  std::vector<std::string> admitted;
  // Each status line yields one or two paths, and every path the contract admits is collected. An
  // untracked path outside the admitted paths is simply left out of the commit. A tracked change
  // outside them stops the job as a policy violation.
  for (std::string_view line : text_lines(status.out)) {
    QH_TRY_ASSIGN(paths, git_status_porcelain_paths(line));
    const bool untracked = line.starts_with("??");
    for (auto& path : paths) {
      if (maintenance_patch_paths_check(ctx.contract, {path}).ok()) {
        admitted.push_back(std::move(path));
      } else if (!untracked) {
        return policy_violation_error(fmt::format("tracked change {} is outside the admitted paths", path));
      }
    }
  }
  // With nothing admitted no commit is made, and HEAD is compared with the base as it stands.
  if (!admitted.empty()) {
    std::vector<std::string> add = {"add", "--"};
    add.insert(add.end(), admitted.begin(), admitted.end());
    QH_TRY_STATUS(maintenance_git_run(ctx.workspace, add));
    // The commit goes through run_git_as_maintenance, and its failure carries "could not commit
    // the fix" as context.
    Status committed = run_git_as_maintenance(ctx.workspace, {"commit", "-qm", std::string(kMaintenanceCommitMessage)});
    if (!committed.ok()) return std::move(committed).error().context("could not commit the fix");
  }
  QH_TRY_ASSIGN(rev, maintenance_git_run(ctx.workspace, {"rev-parse", "HEAD"}));
  if (!is_valid_utf8(rev.out)) return AppError("git rev-parse printed text that is not UTF-8");
  std::string head(trim(rev.out));
  // A head still equal to the base means nothing reached the branch; commit_admitted_paths turns
  // this into a provider failure.
  if (head == ctx.contract.base_sha) return std::optional<std::string>();
  // The diff from the base to HEAD also covers commits already on the branch, which git status
  // does not list, so every changed path is checked against the contract again.
  QH_TRY_ASSIGN(changed, git_diff_name_only(ctx.workspace, ctx.contract.base_sha));
  if (Status checked = maintenance_patch_paths_check(ctx.contract, changed); !checked.ok()) {
    return policy_violation_error(checked.error().message());
  }
  return std::optional<std::string>(std::move(head));
}

// Does nothing without a receipt. Otherwise a failure to update the ledger is logged at debug
// level and not returned.
void settle_receipt_failed(MaintenanceRunContext& ctx, const std::optional<std::string>& receipt, std::string reason) {
  if (!receipt) return;
  // The job's own failure is what matters here.
  if (Status s = ledger_update_receipt(ctx.workspace, *receipt, LedgerStatus::failed(std::move(reason))); !s.ok()) {
    QH_LOG_DEBUG("receipt {} not settled as failed: {}", *receipt, s.error().to_string());
  }
}

}  // namespace

Result<std::variant<CommittedFix, StepFailure>> commit_admitted_paths(MaintenanceRunContext& ctx, JobRunState& run,
                                                                      std::string_view artifact_before) {
  using Out = std::variant<CommittedFix, StepFailure>;
  // The receipt is settled before any git work, so every failure path below can mark it failed.
  QH_TRY_ASSIGN(receipt, settled_receipt(ctx, run));
  auto judged = commit_and_judge(ctx);
  if (!judged.ok()) {
    const AppError& error = judged.error();
    settle_receipt_failed(ctx, receipt, error.message());
    maintenance_job_record_step_text(run, "commit", JobStepStatus::Fail, error.message());
    // Errors made by policy_violation_error become PolicyViolation; any other error, such as a
    // failing git command, is classed as GitOperation.
    return Out(StepFailure{error.to_string(), "commit", JobState::Failed,
                           is_policy_violation(error) ? FailureCategory::PolicyViolation : FailureCategory::GitOperation});
  }
  if (!*judged) {
    settle_receipt_failed(ctx, receipt, "the provider left the base commit unchanged");
    maintenance_job_record_step_text(run, "commit", JobStepStatus::Fail, "no change");
    return Out(StepFailure{"the provider finished without changing an admitted path", "commit", JobState::Failed,
                           FailureCategory::ProviderFailure});
  }
  // The receipt is marked launched as soon as a new head exists, before the regression test is
  // compared.
  if (receipt) QH_TRY_STATUS(ledger_update_receipt(ctx.workspace, *receipt, LedgerStatus::launched()));
  const std::string head = std::move(**judged);
  run.head_sha = head;
  QH_TRY_ASSIGN(after, regression_artifact_digest(ctx.workspace, ctx.contract.regression_test_paths));
  // A regression test digest that differs from the caller's artifact_before fails the job as a
  // policy violation, although the commit stays on the branch and run.head_sha is already set.
  if (after != artifact_before) {
    maintenance_job_record_step_text(run, "commit", JobStepStatus::Fail, "regression test changed");
    return Out(StepFailure{"the provider changed the regression test", "commit", JobState::Failed,
                           FailureCategory::PolicyViolation});
  }
  return Out(CommittedFix{head, std::move(after)});
}

}  // namespace qh
