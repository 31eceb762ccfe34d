/*
 * Carries one admitted job through its steps and then records one final transition for it.
 * run_maintenance_job checks that the job is admitted and renews its lease once. It then hands a
 * fresh JobRunState to drive_steps, which admits the contract, takes the claim, and runs these in
 * order: branch preparation, the base reproduction, the provider turns, the commit, the checks,
 * and the caller's evidence and publish steps. Each step either continues, stops with a
 * StepFailure, or returns an error. The driver turns an error into a StepFailure from the last
 * recorded run.state. It then closes an open claim attempt, may write partial evidence, and moves
 * the job to its target, falling back to Failed when the store refuses that target.
 */
#include "maintenance/job/job_driver.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/hash.h"
#include "maintenance/evidence/evidence_records.h"
#include "maintenance/job/partial_evidence.h"
#include "maintenance/job/turns.h"
#include "maintenance/job_store/job_lease.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_queries.h"
#include "maintenance/maint_provider.h"
#include "maintenance/policy/contract.h"
#include "maintenance/workspace/maintenance_workspace.h"
#include "redact/redact.h"

namespace qh {

namespace {

// Names the step recorded for an error by the state the job was in when it arrived. Running,
// LimitDetected and Resumed all count as "provider"; states not listed, such as Admitted, count as
// "job".
std::string_view step_of_state(JobState state) {
  switch (state) {
    case JobState::Claimed: return "claim";
    case JobState::Preparing: return "prepare";
    case JobState::Reproducing: return "reproduce";
    case JobState::Running:
    case JobState::LimitDetected:
    case JobState::Resumed: return "provider";
    case JobState::HandingOff: return "handoff";
    case JobState::Checking: return "checks";
    case JobState::EvidenceGenerating: return "evidence";
    case JobState::OpeningPr: return "draft-pr";
    default: return "job";
  }
}

// The category used for an error that is neither a stop, a policy violation nor a command timeout.
// For example, an error while Preparing is GitOperation, and any unlisted state is Internal.
FailureCategory category_of_state(JobState state) {
  switch (state) {
    case JobState::Queued:
    case JobState::Admitted:
    case JobState::Reproducing: return FailureCategory::Configuration;
    case JobState::Claimed:
    case JobState::Preparing: return FailureCategory::GitOperation;
    case JobState::Checking: return FailureCategory::ChecksFailure;
    case JobState::EvidenceGenerating: return FailureCategory::EvidenceFailure;
    case JobState::OpeningPr: return FailureCategory::PrCreationFailure;
    default: return FailureCategory::Internal;
  }
}

// A lost lease means this process no longer holds the job, so the driver returns the error instead
// of recording anything final.
bool is_lease_lost(const AppError& error) {
  const JobStoreError* e = job_store_error_of(error);
  return e != nullptr && std::holds_alternative<JobStoreError::LeaseLost>(e->value);
}

// Signals that the store's state machine refused the final target, which makes the driver retry
// the transition as Failed.
bool is_invalid_transition(const AppError& error) {
  const JobStoreError* e = job_store_error_of(error);
  return e != nullptr && std::holds_alternative<JobStoreError::InvalidTransition>(e->value);
}

// Lanes are compared by position: lane i's agent must equal the agent of contract provider i, so
// the same providers in another order fail. An empty lane list fails even when the contract lists
// no providers.
bool lanes_match_contract(const MaintenanceRunContext& ctx) {
  if (ctx.provider_lanes.empty() || ctx.provider_lanes.size() != ctx.contract.providers.size()) return false;
  for (size_t i = 0; i < ctx.provider_lanes.size(); ++i) {
    if (ctx.provider_lanes[i].agent != maint_provider_agent(ctx.contract.providers[i])) return false;
  }
  return true;
}

// The steps from the claim on; a stop or an error ends them.
StepOutcome drive_steps(MaintenanceRunContext& ctx, JobRunState& run, std::string_view base_branch,
                        JobPublishSteps& publish) {
  // Admission, the lane check, the deadline and validation all come before anything is written to
  // the claims database.
  QH_TRY_STATUS(maintenance_contract_admit(ctx.contract, ctx.policy));
  if (!lanes_match_contract(ctx)) return AppError("Provider lanes must match the admitted contract");
  QH_TRY_STATUS(job_deadline_passed(ctx.stop));
  QH_TRY_STATUS(maintenance_contract_validate(ctx.contract));

  sqlite3* claims = ctx.claims_db();
  if (claims == nullptr) return AppError("the run has no claims database");
  // The key includes the issue's revision digest and the policy revision, so a new issue revision
  // or policy revision needs a claim of its own.
  MaintenanceClaimKey key{ctx.contract.repository.id, ctx.contract.issue.number, ctx.contract.issue.revision_digest,
                          ctx.contract.policy.revision};
  run.claim_key = key;
  QH_TRY_STATUS(maintenance_claim_key_validate(key));
  QH_TRY_ASSIGN(claim, maintenance_claim_load(claims, key));
  // After inserting, the row is read back, so the worker check below compares against what is
  // stored rather than assuming this insert is the one that holds.
  if (!claim) {
    QH_TRY_STATUS(maintenance_claim_insert(claims, key, ctx.job_id, ctx.started_at_ms));
    QH_TRY_ASSIGN(reloaded, maintenance_claim_load(claims, key));
    claim = std::move(reloaded);
  }
  if (!claim) return AppError("Maintenance job is not claimed");
  // When another job holds the claim, the job is stopped as Blocked and never moves to Claimed.
  if (claim->worker_id != ctx.job_id) {
    maintenance_job_record_step_text(run, "claim", JobStepStatus::Fail, fmt::format("held by {}", claim->worker_id));
    return step_stop(StepFailure{
        fmt::format("another job ({}) holds the claim for this issue revision", claim->worker_id), "claim",
        JobState::Blocked, FailureCategory::Internal});
  }
  JobTransition claimed;
  claimed.event_detail = "claim held by this job";
  QH_TRY_STATUS(maintenance_job_transition(ctx, run, JobState::Claimed, claimed));
  maintenance_job_record_step_text(run, "claim", JobStepStatus::Pass, fmt::format("job {}", ctx.job_id));

  QH_TRY_ASSIGN(attempts, maintenance_attempts_list(claims, key));
  // An attempt with no recorded result may belong to a run still in progress, so the job blocks
  // and names the retry command instead of starting a second attempt.
  if (!attempts.empty() && attempts.back().result == MaintenanceAttemptResult::Uncertain) {
    maintenance_job_record_step_text(run, "attempt", JobStepStatus::Fail,
                                     "the previous attempt result is still unknown");
    return step_stop(StepFailure{fmt::format("the previous attempt has no recorded result; if no other `maint run` "
                                             "is running, retry with `quillhart maint retry {}`",
                                             ctx.job_id),
                                 "attempt", JobState::Blocked, FailureCategory::Interrupted});
  }
  // A succeeded attempt skips all provider work; the verified fix is only published again.
  if (!attempts.empty() && attempts.back().result == MaintenanceAttemptResult::Succeeded) {
    return resume_verified_draft_pr(ctx, run, publish, base_branch);
  }

  // What the workspace's git configuration is before any provider turn:
  // the publish step sends the GitHub token only while it is unchanged.
  QH_TRY_STATUS(maintenance_workspace_save_git_config(ctx.data_home, ctx.workspace, true));
  // A StepFailure plan stops the job; any plan other than Fresh marks the run as resumed.
  QH_TRY_ASSIGN(plan, resume_after_provider_wait(ctx, run));
  if (auto* stop = std::get_if<StepFailure>(&plan.value)) return step_stop(std::move(*stop));
  run.resumed = !std::holds_alternative<ResumePlan::Fresh>(plan.value);
  QH_TRY_ASSIGN(prepared, prepare_job_branch(ctx, run));
  if (prepared) return step_stop(std::move(*prepared));
  // Filled by the reproduction with the regression artifact digest taken before any provider ran,
  // and compared by the commit step.
  std::string artifact;
  QH_TRY_ASSIGN(reproduced, run_base_reproduction(ctx, run, artifact));
  if (reproduced) return step_stop(std::move(*reproduced));
  // The claim attempt begins only after the base reproduction passed, with the placeholder
  // evidence digest. attempt_open lets the finish close it as Failed if a later step stops.
  QH_TRY_ASSIGN(attempt, maintenance_attempt_begin(claims, key, ctx.job_id, ctx.contract.policy.revision,
                                                   ctx.contract.base_sha, pending_evidence_digest()));
  run.attempt_number = attempt.attempt_number;
  run.attempt_open = true;
  QH_TRY_ASSIGN(turned, run_provider_turns(ctx, run, plan));
  if (turned) return step_stop(std::move(*turned));
  QH_TRY_ASSIGN(committed, commit_admitted_paths(ctx, run, artifact));
  if (auto* stop = std::get_if<StepFailure>(&committed)) return step_stop(std::move(*stop));
  // All stop cases were returned above, so the variant now holds the committed fix.
  const CommittedFix fix = std::get<CommittedFix>(std::move(committed));
  QH_TRY_ASSIGN(checked, run_checks_after_fix(ctx, run));
  if (auto* stop = std::get_if<StepFailure>(&checked)) return step_stop(std::move(*stop));
  CheckRuns runs = std::get<CheckRuns>(std::move(checked));
  JobFixRuns fix_runs{fix.head_sha, fix.test_artifact_sha256, std::move(runs.reproduction), std::move(runs.checks)};
  QH_TRY_ASSIGN(evidenced, publish.evidence(ctx, run, fix_runs));
  if (evidenced) return step_stop(std::move(*evidenced));
  // The deadline is checked again before publishing, so a job that ran out of time opens no pull
  // request.
  QH_TRY_STATUS(job_deadline_passed(ctx.stop));
  JobTransition opening;
  opening.event_detail = "opening the draft PR";
  QH_TRY_STATUS(maintenance_job_transition(ctx, run, JobState::OpeningPr, opening));
  return publish.publish(ctx, run, base_branch, fix.head_sha);
}

// Copies the run's record into the result. The branch falls back to the stored job's branch when
// the run recorded none.
JobRunResult result_of(JobRecord job, JobRunState& run, const MaintenanceRunContext& ctx) {
  JobRunResult r;
  r.job = std::move(job);
  r.steps = run.steps;
  r.base_sha = ctx.contract.base_sha;
  r.durations = run.durations;
  r.branch = run.branch ? run.branch : r.job.branch;
  if (run.evidence) r.evidence_sha256 = run.evidence->digest;
  r.head_sha = run.head_sha;
  r.pr_url = run.pr_url;
  return r;
}

}  // namespace

std::string pending_evidence_digest() { return sha256_hex("pending"); }

// The checks run in this order. A cancel stop targets Cancelled and sets no category; any other
// stop targets TimedOut. Then come policy violations, then command timeouts, then
// category_of_state. For example, CommandTimedOut while Checking gives target Failed, category
// ChecksFailure and step "checks".
StepFailure maintenance_error_failure(const AppError& error, JobState state) {
  StepFailure f;
  f.step = std::string(step_of_state(state));
  f.detail = error.to_string();
  f.target = JobState::Failed;
  const std::string_view state_name = job_state_display(state);
  if (const Stopped* stopped = stopped_of(error)) {
    if (stopped->reason == StopReason::Cancelled) {
      f.target = JobState::Cancelled;
      // For stops, the detail is replaced by a fixed sentence, so the error's own text is not
      // kept.
      f.detail = fmt::format("cancelled while {}", state_name);
    } else {
      f.target = JobState::TimedOut;
      f.category = FailureCategory::JobTimeout;
      f.detail = fmt::format("the job ran past jobTimeoutSeconds while {}", state_name);
    }
  } else if (is_policy_violation(error)) {
    f.category = FailureCategory::PolicyViolation;
  } else if (error.payload<CommandTimedOut>() != nullptr) {
    f.category = state == JobState::Reproducing ? FailureCategory::Configuration : FailureCategory::ChecksFailure;
  } else {
    f.category = category_of_state(state);
  }
  return f;
}

Result<JobRunResult> run_maintenance_job(MaintenanceRunContext& ctx, std::string_view base_branch) {
  MaintenancePublishSteps publish;
  return run_maintenance_job(ctx, base_branch, publish);
}

Result<JobRunResult> run_maintenance_job(MaintenanceRunContext& ctx, std::string_view base_branch,
                                         JobPublishSteps& publish) {
  // Without a store, nothing can be recorded, so this returns an error rather than a failure.
  if (ctx.store == nullptr) return AppError("the run has no job store");
  QH_TRY_ASSIGN(loaded, job_store_get_checked(*ctx.store, ctx.lease.tenant_id, ctx.job_id));
  if (!loaded) return job_store_error(JobStoreError{JobStoreError::NotFound{}});
  // Only an Admitted job may run; any other state returns an error without a transition.
  if (loaded->state != JobState::Admitted) {
    return AppError(
        fmt::format("execute needs an admitted job; {} is {}", ctx.job_id, job_state_display(loaded->state)));
  }
  // The renewal reports whether a cancellation was requested; it becomes a stop request, so the
  // steps see it through ctx.stop.
  QH_TRY_ASSIGN(cancel_requested, job_store_renew_lease(*ctx.store, ctx.lease, kJobLeaseMs, clock_now_ms()));
  if (cancel_requested) ctx.stop.request_cancel();

  // The run starts from Admitted and carries the stored handoff count forward.
  JobRunState run;
  run.job_id = ctx.job_id;
  run.state = JobState::Admitted;
  run.handoffs = loaded->handoff_count;

  StepOutcome outcome = drive_steps(ctx, run, base_branch, publish);
  std::optional<StepFailure> failure;
  if (!outcome.ok()) {
    // A lost lease skips the finish entirely, since another owner may now hold the job.
    if (is_lease_lost(outcome.error())) return std::move(outcome).error();
    // run.state is the last state reached, so the step name and category point at where the run
    // broke.
    failure = maintenance_error_failure(outcome.error(), run.state);
    maintenance_job_record_step_text(run, failure->step, JobStepStatus::Fail, failure->detail);
  } else if (*outcome) {
    failure = std::move(**outcome);
  }

  // Finish: one final transition, whatever happened.
  std::vector<std::string> notes;
  sqlite3* claims = ctx.claims_db();
  // An attempt still open means the evidence step never closed it. It is marked Failed, and a
  // failure to do so becomes only a note in the summary.
  if (run.attempt_open && run.claim_key && claims != nullptr) {
    auto closed = maintenance_attempt_set_result(claims, *run.claim_key, ctx.job_id, run.attempt_number,
                                                 MaintenanceAttemptResult::Failed);
    if (!closed.ok()) notes.push_back(fmt::format("the claim attempt stays uncertain: {}", closed.error().to_string()));
  }
  const JobState target = failure ? failure->target : JobState::Completed;
  std::optional<std::string> partial_ref;
  std::string summary;
  if (!failure) {
    summary = fmt::format("draft PR {} with verified evidence", run.pr_url.value_or("recorded"));
  } else {
    // The detail is redacted once here, before partial evidence and the summary use it.
    failure->detail = redact_secrets(failure->detail).text;
    // Partial evidence is written only when no real evidence exists and a job attempt was begun
    // (job_attempt nonzero).
    if (!run.evidence && run.job_attempt != 0) {
      auto written = write_partial_evidence(ctx, run, *failure);
      if (written.ok()) {
        partial_ref = std::move(*written);
      } else {
        notes.push_back(fmt::format("partial evidence was not kept: {}", written.error().to_string()));
      }
    }
    summary = fmt::format("{} at {}: {}", job_state_display(target), failure->step, failure->detail);
  }
  if (!notes.empty()) {
    std::string joined;
    // Notes are joined with "; " and appended in parentheses after the summary.
    for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
    summary = fmt::format("{} ({})", summary, joined);
  }
  // Redacted again because the notes carry error text from the store and the claims database.
  summary = redact_secrets(summary).text;

  JobOutcome out;
  out.succeeded = !failure;
  out.summary = summary;
  if (failure) out.failed_step = failure->step;
  out.providers = run.providers;
  out.handoff_occurred = run.handoffs != 0;
  out.handoffs = run.handoffs;
  out.checks_passed = run.checks_passed;
  out.checks_failed = run.checks_failed;
  if (run.evidence) {
    out.evidence_ref = run.evidence->reference;
    out.evidence_sha256 = run.evidence->digest;
  } else {
    out.evidence_ref = partial_ref;
  }
  out.pr_created = run.pr_url.has_value();
  out.pr_url = run.pr_url;
  // The provider wait is reported only for a WaitingForProvider target.
  if (target == JobState::WaitingForProvider) out.waiting = run.wait;

  JobTransition t;
  t.event_detail = summary;
  t.outcome = out;
  if (partial_ref) t.evidence = JobEvidence{*partial_ref, std::nullopt};
  // A cancelled job gets no failure remediation.
  if (failure && target != JobState::Cancelled) {
    t.failure = failure_category_remediation(failure->category, failure->detail);
  }
  auto moved = maintenance_job_transition(ctx, run, target, t);
  // When the target is unreachable from run.state, the same outcome is recorded as Failed. The
  // event text names both states, and the category is the failure's own or Internal.
  if (!moved.ok() && is_invalid_transition(moved.error())) {
    JobTransition fallback = t;
    fallback.event_detail = fmt::format("{} ({} is not reachable from {}; recorded as failed)", summary,
                                        job_state_display(target), job_state_display(run.state));
    fallback.failure = failure_category_remediation(
        failure && failure->category ? failure->category : std::optional<FailureCategory>(FailureCategory::Internal),
        failure ? failure->detail : summary);
    moved = maintenance_job_transition(ctx, run, JobState::Failed, fallback);
  }
  // A second refusal, or any other store error, leaves nothing final and is returned.
  if (!moved.ok()) return std::move(moved).error();
  return result_of(std::move(*moved), run, ctx);
}

}  // namespace qh
