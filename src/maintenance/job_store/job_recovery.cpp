/*
 * Applies changes to a job that come from outside its worker process: operator cancellation,
 * operator retry, and recovery of jobs whose lease has run out. Each runs inside one
 * JobStoreWrite, so the job row, its attempts, its claim attempts and its events commit together
 * or not at all. Cancel and retry share change_job. It validates the tenant and actor, loads the
 * job, lets a callback edit and save it, then rereads the stored row. Lease expiry scans every
 * tenant for leases that have run out, clears each lease, and moves jobs that are not resting to
 * blocked with an interrupted failure.
 */
#include "maintenance/job_store/job_recovery.h"

#include <fmt/format.h>

#include "maintenance/job_store/maintenance_claims.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_rows.h"
#include "maintenance/job_validate.h"
#include "maintenance/job_store/job_write.h"
#include "store/statement.h"

namespace qh {

namespace {

constexpr std::string_view kRecoveryActor = "quillhart";

// An expiry exactly equal to now still counts as live. This matches the strict `<` in
// stale_leases, so a lease is never both live here and stale there.
bool lease_is_live(const JobRecord& job, int64_t now_ms) {
  return job.lease_owner && job.lease_expires_at_ms && *job.lease_expires_at_ms >= now_ms;
}

// Blocked is not in this list, so a blocked job can still be cancelled.
bool is_finished(JobState state) {
  return state == JobState::Completed || state == JobState::Failed || state == JobState::Cancelled ||
         state == JobState::TimedOut;
}

Result<JobRecord> load_job(sqlite3* db, std::string_view tenant_id, std::string_view job_id) {
  QH_TRY_ASSIGN(loaded, job_store_get_job(db, tenant_id, job_id));
  return job_expect_found(std::move(loaded));
}

// Closes the uncertain publication attempts of the job's claim, if it has a
// natural key; the number closed.
Result<int64_t> fail_uncertain_claim_attempts(sqlite3* db, const JobRecord& job) {
  // With no natural key, nothing is closed. A stored key that fails to parse fails the whole
  // operation.
  if (!job.natural_key) return int64_t{0};
  QH_TRY_ASSIGN(key, job_natural_key_parse(*job.natural_key));
  return maintenance_attempt_fail_uncertain(
      db, MaintenanceClaimKey{key.repository_id, key.issue_number, key.issue_revision_digest, key.policy_revision});
}

// Keeps the handoff count, the evidence and the PR link, so cancelling does not lose them.
// pr_created follows whether a URL exists. For example, the summary might read "cancelled by op
// while running".
JobOutcome cancelled_outcome(const JobRecord& job, std::string_view actor) {
  JobOutcome o;
  o.succeeded = false;
  o.summary = fmt::format("cancelled by {} while {}", actor, job_state_display(job.state));
  o.handoffs = job.handoff_count;
  o.handoff_occurred = job.handoff_count > 0;
  o.evidence_ref = job.evidence_ref;
  o.evidence_sha256 = job.evidence_sha256;
  o.pr_url = job.pr_url;
  o.pr_created = job.pr_url.has_value();
  return o;
}

// Scans across all tenants. A row whose expiry is NULL is never selected, because a comparison
// with NULL is not true in SQL.
Result<std::vector<std::pair<std::string, std::string>>> stale_leases(sqlite3* db, int64_t now_ms) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db,
                                         "SELECT tenant_id, job_id FROM jobs WHERE lease_owner IS NOT NULL AND "
                                         "lease_expires_at_ms < ?1"));
  QH_TRY_STATUS(stmt.bind(now_ms));
  std::vector<std::pair<std::string, std::string>> rows;
  while (true) {
    QH_TRY_ASSIGN(row, stmt.step());
    if (!row) return rows;
    QH_TRY_ASSIGN(tenant_id, stmt.read_text(0));
    QH_TRY_ASSIGN(job_id, stmt.read_text(1));
    rows.emplace_back(std::move(tenant_id), std::move(job_id));
  }
}

// Only attempts still marked running are changed. Finished attempts keep their outcome.
Status interrupt_running_attempts(sqlite3* db, std::string_view job_id, int64_t now_ms) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db,
                                         "UPDATE job_attempts SET outcome=?1, finished_at_ms=?2, failure_category=?3 "
                                         "WHERE job_id=?4 AND outcome='running'"));
  QH_TRY_STATUS(stmt.bind(attempt_outcome_text(AttemptOutcome::Interrupted), now_ms,
                          failure_category_text(FailureCategory::Interrupted), job_id));
  return stmt.run();
}

// One stale job: true when it was blocked.
Result<bool> recover_job(sqlite3* db, const std::string& tenant_id, const std::string& job_id, int64_t now_ms) {
  QH_TRY_ASSIGN(loaded, job_store_get_job(db, tenant_id, job_id));
  // The row was listed by stale_leases within this same write, so its absence is treated as an
  // error that aborts the whole expiry.
  if (!loaded) return AppError("stale job vanished");
  JobRecord job = std::move(*loaded);
  job.lease_owner.reset();
  job.lease_expires_at_ms.reset();
  // A resting job only loses its lease. It gets no event, its state stays, and it is not reported
  // as blocked.
  if (job_state_is_resting(job.state)) {
    QH_TRY_STATUS(job_store_save_job(db, job, now_ms));
    return false;
  }
  // Claim attempts and running attempts are closed before the job moves, in the same write. The
  // detail names the command to retry.
  QH_TRY_STATUS(fail_uncertain_claim_attempts(db, job));
  QH_TRY_STATUS(interrupt_running_attempts(db, job.job_id, now_ms));
  const JobState from = job.state;
  const std::string detail =
      fmt::format("the process running this job stopped while {}; retry with `quillhart maint retry {}`",
                  job_state_display(from), job.job_id);
  job.state = JobState::Blocked;
  job.failure = failure_category_remediation(FailureCategory::Interrupted, detail);
  QH_TRY_STATUS(job_store_save_job(db, job, now_ms));
  QH_TRY_STATUS(job_store_append_event(db, job.job_id, now_ms, JobEventKind::Recovered, from, JobState::Blocked,
                                       kRecoveryActor, detail));
  return true;
}

// One person's change to one job, in a write: `change` returns false to leave
// the job as it is (it is returned as loaded) or true once it saved it (the
// stored record is returned).
template <typename Change>
Result<JobRecord> change_job(JobStore& store, std::string_view tenant_id, std::string_view job_id,
                             std::string_view actor, Change&& change) {
  QH_TRY_STATUS(validate_tenant_id(tenant_id));
  QH_TRY_STATUS(validate_owner(actor));
  sqlite3* db = store.conn();
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_ASSIGN(job, load_job(db, tenant_id, job_id));
  // change returns true only after it has saved the job itself.
  QH_TRY_ASSIGN(changed, change(db, job));
  // The write is committed even when nothing changed, which ends it without edits.
  if (!changed) {
    QH_TRY_STATUS(write.commit());
    return job;
  }
  // Rereading returns the row exactly as job_store_save_job stored it, rather than the edited copy
  // in memory.
  QH_TRY_ASSIGN(stored, load_job(db, tenant_id, job_id));
  QH_TRY_STATUS(write.commit());
  return stored;
}

}  // namespace

Result<JobRecord> job_store_cancel_job(JobStore& store, std::string_view tenant_id, std::string_view job_id,
                                       std::string_view actor, int64_t now_ms) {
  return change_job(store, tenant_id, job_id, actor, [&](sqlite3* db, JobRecord& job) -> Result<bool> {
    // A job that is already finished is returned unchanged, with no event.
    if (is_finished(job.state)) return false;
    // On a repeated cancel, the first request's time and actor are kept.
    if (!job.cancel_requested_at_ms) job.cancel_requested_at_ms = now_ms;
    if (!job.cancel_requested_by) job.cancel_requested_by = std::string(actor);
    const JobState from = job.state;
    // While a live lease is held, only the request is saved and the state stays as it is; the
    // event says the process stops at its next checkpoint. With no live lease, the job moves to
    // cancelled at once and its lease and current provider are cleared.
    if (lease_is_live(job, now_ms)) {
      QH_TRY_STATUS(job_store_save_job(db, job, now_ms));
      QH_TRY_STATUS(job_store_append_event(db, job.job_id, now_ms, JobEventKind::CancelRequested, from, std::nullopt,
                                           actor, "the running process stops at its next checkpoint"));
    } else {
      job.outcome = cancelled_outcome(job, actor);
      job.state = JobState::Cancelled;
      job.lease_owner.reset();
      job.lease_expires_at_ms.reset();
      job.current_provider.reset();
      QH_TRY_STATUS(job_store_save_job(db, job, now_ms));
      QH_TRY_STATUS(job_store_append_event(db, job.job_id, now_ms, JobEventKind::Transition, from,
                                           JobState::Cancelled, actor,
                                           "cancelled before any process picked it up again"));
    }
    return true;
  });
}

Result<JobRecord> job_store_retry_job(JobStore& store, std::string_view tenant_id, std::string_view job_id,
                                      std::string_view actor, int64_t now_ms) {
  return change_job(store, tenant_id, job_id, actor, [&](sqlite3* db, JobRecord& job) -> Result<bool> {
    // Queued, admitted and completed jobs are returned unchanged. The states that reach the
    // transition check are waiting_for_provider, failed, cancelled, timed_out and blocked, and the
    // transition table decides which of these may return to queued.
    if (job_state_is_running(job.state)) return job_store_error(JobStoreError{JobStoreError::Running{}});
    if (job.state == JobState::Queued || job.state == JobState::Admitted || job.state == JobState::Completed) {
      return false;
    }
    // attempt_number is neither reset nor raised here, so the limit counts attempts across all
    // retries.
    if (job.attempt_number >= kJobMaxAttempts) {
      return job_store_error(JobStoreError{JobStoreError::RetryLimit{kJobMaxAttempts}});
    }
    const JobState from = job.state;
    QH_TRY_STATUS(job_state_check_transition(from, JobState::Queued));
    QH_TRY_ASSIGN(closed, fail_uncertain_claim_attempts(db, job));
    // Every per-run field is cleared, so the next claim starts with no lease, deadline, provider,
    // outcome or cancel request left over.
    job.state = JobState::Queued;
    job.failure.reset();
    job.cancel_requested_at_ms.reset();
    job.cancel_requested_by.reset();
    job.lease_owner.reset();
    job.lease_expires_at_ms.reset();
    job.deadline_ms.reset();
    job.current_provider.reset();
    job.outcome.reset();
    QH_TRY_STATUS(job_store_save_job(db, job, now_ms));
    // For example, closed = 2 gives "retry requested; closed 2 unknown claim attempt(s) as
    // failed".
    const std::string detail =
        closed == 0 ? std::string("retry requested")
                    : fmt::format("retry requested; closed {} unknown claim attempt(s) as failed", closed);
    QH_TRY_STATUS(
        job_store_append_event(db, job.job_id, now_ms, JobEventKind::Retry, from, JobState::Queued, actor, detail));
    return true;
  });
}

// A failure on any single job returns before the commit, so either every expired lease is handled
// or none is. Only the ids of jobs moved to blocked are returned.
Result<std::vector<std::string>> job_store_expire_leases(JobStore& store, int64_t now_ms) {
  sqlite3* db = store.conn();
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_ASSIGN(stale, stale_leases(db, now_ms));
  std::vector<std::string> blocked;
  for (const auto& [tenant_id, job_id] : stale) {
    QH_TRY_ASSIGN(was_blocked, recover_job(db, tenant_id, job_id, now_ms));
    if (was_blocked) blocked.push_back(job_id);
  }
  QH_TRY_STATUS(write.commit());
  return blocked;
}

}  // namespace qh
