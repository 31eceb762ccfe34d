// The fix proven on the controller's side: the reproduction again on the
// new head, then every required check, each of which must exit 0.

#include <fmt/format.h>

#include "maintenance/job/bundle.h"
#include "maintenance/job/job_steps.h"
#include "maintenance/workspace/maintenance_workspace.h"

namespace qh {

namespace {

// Joins ids with ", "; for example {"lint","unit"} gives "lint, unit", and an empty list gives an
// empty string.
std::string joined_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

}  // namespace

// Runs the reproduction, then each contract check in order. Each duration goes onto run.durations,
// and each id onto checks_failed or checks_passed. A check that cannot be run at all returns an
// error. A nonzero exit, including the reproduction's, becomes a ChecksFailure StepFailure only
// after all have run.
Result<std::variant<CheckRuns, StepFailure>> run_checks_after_fix(MaintenanceRunContext& ctx, JobRunState& run) {
  using Out = std::variant<CheckRuns, StepFailure>;
  QH_TRY_STATUS(job_deadline_passed(ctx.stop));
  JobTransition t;
  t.event_detail = "re-running the reproduction and the required checks";
  QH_TRY_STATUS(maintenance_job_transition(ctx, run, JobState::Checking, t));
  CheckRuns runs;
  QH_TRY_ASSIGN(reproduction, run_maintenance_check(ctx.contract.reproduction, ctx.workspace, ctx.stop));
  run.durations.push_back(reproduction.duration_ms);
  record_check_outcome(run, ctx.contract.reproduction.id, reproduction.exit_code != 0);
  runs.reproduction = std::move(reproduction);
  for (const auto& check : ctx.contract.checks) {
    QH_TRY_ASSIGN(result, run_maintenance_check(check, ctx.workspace, ctx.stop));
    run.durations.push_back(result.duration_ms);
    record_check_outcome(run, check.id, result.exit_code != 0);
    runs.checks.emplace_back(check, std::move(result));
  }
  // Pass is decided on run.checks_failed as a whole, so failures recorded in the run before this
  // step also count.
  if (run.checks_failed.empty()) {
    std::string detail;
    // Durations joined by "+"; for example 120, 3400 and 15 give "120+3400+15ms", taken from all
    // of run.durations, including earlier entries.
    for (uint64_t ms : run.durations) detail += (detail.empty() ? "" : "+") + std::to_string(ms);
    maintenance_job_record_step_text(run, "checks", JobStepStatus::Pass, detail + "ms");
    return Out(std::move(runs));
  }
  maintenance_job_record_step_text(
      run, "checks", JobStepStatus::Fail,
      fmt::format("reproduction exit {}; failing {}", runs.reproduction.exit_code, joined_ids(run.checks_failed)));
  return Out(StepFailure{fmt::format("failing after the fix: {}", joined_ids(run.checks_failed)), "checks",
                         JobState::Failed, FailureCategory::ChecksFailure});
}

}  // namespace qh
