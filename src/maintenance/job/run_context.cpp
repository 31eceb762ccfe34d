/*
 * Gives the step kinds and statuses their text names, moves the job to a new state through the
 * store under the run's lease, and appends entries to the run's step log.
 */
#include "maintenance/job/run_context.h"

#include "core/clock.h"

namespace qh {

std::string_view job_step_kind_text(JobStepKind kind) { return kind == JobStepKind::Real ? "real" : "simulated"; }

// Any status other than Pass and Fail, which means Skip, comes out as "skip".
std::string_view job_step_status_text(JobStepStatus status) {
  switch (status) {
    case JobStepStatus::Pass: return "pass";
    case JobStepStatus::Fail: return "fail";
    default: return "skip";
  }
}


Result<JobRecord> maintenance_job_transition(MaintenanceRunContext& ctx, JobRunState& run, JobState target,
                                             const JobTransition& transition) {
  if (ctx.store == nullptr) return AppError("the run has no job store");
  QH_TRY_ASSIGN(job, job_store_transition_job(*ctx.store, ctx.lease, target, transition, clock_now_ms()));
  // The run state takes the state from the record the store returns, so it follows what the store
  // actually wrote.
  run.state = job.state;
  return job;
}

void maintenance_job_record_step(JobRunState& run, std::string_view name, JobStepStatus status, JobStepKind kind,
                                 std::string detail) {
  run.steps.push_back(JobStep{std::string(name), std::move(detail), kind, status});
}

void maintenance_job_record_step_text(JobRunState& run, std::string_view name, JobStepStatus status,
                                      std::string_view detail) {
  // Steps recorded through this function are always of kind Real; a simulated step must go through
  // maintenance_job_record_step.
  maintenance_job_record_step(run, name, status, JobStepKind::Real, std::string(detail));
}

}  // namespace qh
