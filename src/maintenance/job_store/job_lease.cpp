/*
 * Keeps the rule that one owner works on a job at a time and moves the job through its states.
 * Acquiring writes `lease_owner` and an expiry of now plus kJobLeaseMs; renewing pushes the expiry
 * out by a caller-given span and reports whether cancellation was requested. Every other write
 * starts with job_store_load_leased_job, which fails with LeaseLost once the stored owner differs,
 * so a process that lost the job cannot change it. A transition into a resting state clears the
 * lease and provider, so the worker must acquire again before further writes, and releasing clears
 * the lease only while the same owner still holds it.
 */
#include "maintenance/job_store/job_lease.h"

#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_rows.h"
#include "maintenance/job_validate.h"
#include "maintenance/job_store/job_write.h"
#include "store/statement.h"

namespace qh {

namespace {

// The update's members in their fixed order.
Status apply_transition(JobRecord& job, const JobTransition& u) {
  // current_provider is a nested optional: an absent outer value leaves the provider, an inner
  // nullopt clears it.
  if (u.current_provider) job.current_provider = *u.current_provider;
  if (u.failure) {
    JobFailure failure = *u.failure;
    // Only the detail is sanitised; category, retry flag and action are copied as given.
    failure.detail = job_detail_sanitize(failure.detail);
    job.failure = std::move(failure);
  }
  if (u.branch) job.branch = *u.branch;
  if (u.base_sha) job.base_sha = *u.base_sha;
  if (u.head_sha) job.head_sha = *u.head_sha;
  if (u.evidence) {
    // A bad reference fails here after earlier members were already applied to the in-memory job;
    // the caller returns before saving, so nothing of it is stored. The digest is replaced as
    // given, so an evidence without a digest clears the stored one.
    QH_TRY_STATUS(validate_evidence_ref(u.evidence->reference));
    job.evidence_ref = u.evidence->reference;
    job.evidence_sha256 = u.evidence->sha256;
  }
  if (u.deadline_ms) job.deadline_ms = *u.deadline_ms;
  // Counters move by exactly one per transition, whatever the target state.
  if (u.add_attempt) ++job.attempt_number;
  if (u.add_handoff) ++job.handoff_count;
  if (u.outcome) job.outcome = *u.outcome;
  return ok_status();
}

}  // namespace

Result<JobLease> job_store_acquire_lease(JobStore& store, std::string_view tenant_id, std::string_view job_id,
                                         std::string_view owner, int64_t now_ms) {
  // The owner is validated before the transaction, so a bad owner never opens a write.
  QH_TRY_STATUS(validate_owner(owner));
  sqlite3* db = store.conn();
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_ASSIGN(loaded, job_store_get_job(db, tenant_id, job_id));
  QH_TRY_ASSIGN(job, job_expect_found(std::move(loaded)));
  // Tested before the lease: a resting job is not actionable whoever holds it.
  if (job_state_is_resting(job.state)) {
    return job_store_error(JobStoreError{JobStoreError::NotActionable{job.state}});
  }
  // Held is held, expired or not, until recovery reclaims it.
  if (job.lease_owner && *job.lease_owner != owner) return job_store_error(JobStoreError{JobStoreError::LeaseHeld{}});
  job.lease_owner = std::string(owner);
  // With kJobLeaseMs = 120000, acquiring at now_ms 1,000,000 gives an expiry of 1,120,000.
  job.lease_expires_at_ms = now_ms + kJobLeaseMs;
  QH_TRY_STATUS(job_store_save_job(db, job, now_ms));
  // Every acquisition, including a renewal by the same owner, appends a "process started" note.
  QH_TRY_STATUS(job_store_append_event(db, job.job_id, now_ms, JobEventKind::Note, std::nullopt, std::nullopt, owner,
                                       "process started"));
  QH_TRY_STATUS(write.commit());
  return JobLease{std::string(tenant_id), std::string(job_id), std::string(owner)};
}

Result<bool> job_store_renew_lease(JobStore& store, const JobLease& lease, int64_t lease_ms, int64_t now_ms) {
  sqlite3* db = store.conn();
  {
    // The write lock lives only in this block, for the update; the cancellation read after it runs
    // without it.
    QH_TRY_ASSIGN(lock, job_store_write_lock(db));
    QH_TRY_ASSIGN(update, Statement::prepare(db,
                                             "UPDATE jobs SET lease_expires_at_ms=?1 WHERE job_id=?2 AND tenant_id=?3 "
                                             "AND lease_owner=?4"));
    // The WHERE clause matches tenant, job and owner but not the expiry, so an expired lease still
    // renews while its owner is unchanged.
    QH_TRY_STATUS(update.bind(now_ms + lease_ms, lease.job_id, lease.tenant_id, lease.owner));
    QH_TRY_STATUS(update.run());
    // Zero changed rows means the job is gone, belongs to another tenant, or has another or no
    // owner; all of these are LeaseLost.
    if (sqlite_changes(db) == 0) return job_store_error(JobStoreError{JobStoreError::LeaseLost{}});
  }
  // The cancellation is read by job_id alone; true only when the row exists and
  // cancel_requested_at_ms is not NULL.
  QH_TRY_ASSIGN(query, Statement::prepare(db, "SELECT cancel_requested_at_ms FROM jobs WHERE job_id=?1"));
  QH_TRY_STATUS(query.bind(lease.job_id));
  QH_TRY_ASSIGN(row, query.step());
  return row && !query.column_is_null(0);
}

// Only the owner is compared; neither the expiry nor the state is checked, so callers that need a
// state check do it themselves.
Result<JobRecord> job_store_load_leased_job(sqlite3* db, const JobLease& lease) {
  QH_TRY_ASSIGN(loaded, job_store_get_job(db, lease.tenant_id, lease.job_id));
  QH_TRY_ASSIGN(job, job_expect_found(std::move(loaded)));
  if (!job.lease_owner || *job.lease_owner != lease.owner) {
    return job_store_error(JobStoreError{JobStoreError::LeaseLost{}});
  }
  return job;
}

Status job_store_append_leased_event(JobStore& store, const JobLease& lease, std::string_view detail, int64_t now_ms) {
  sqlite3* db = store.conn();
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  // The job itself is discarded; the load only proves the lease still holds before the note is
  // written.
  QH_TRY_STATUS(job_store_load_leased_job(db, lease));
  QH_TRY_STATUS(job_store_append_event(db, lease.job_id, now_ms, JobEventKind::Note, std::nullopt, std::nullopt,
                                       lease.owner, detail));
  return write.commit();
}

Result<JobRecord> job_store_transition_job(JobStore& store, const JobLease& lease, JobState target,
                                           const JobTransition& update, int64_t now_ms) {
  sqlite3* db = store.conn();
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_ASSIGN(job, job_store_load_leased_job(db, lease));
  const JobState from = job.state;
  // The check uses the state as stored, not the state the caller believes, so a concurrent move
  // shows up as InvalidTransition.
  QH_TRY_STATUS(job_state_check_transition(from, target));
  job.state = target;
  QH_TRY_STATUS(apply_transition(job, update));
  // After a resting target the lease is gone, so any later write with this same lease fails with
  // LeaseLost.
  if (job_state_is_resting(target)) {
    job.lease_owner.reset();
    job.lease_expires_at_ms.reset();
    job.current_provider.reset();
  }
  QH_TRY_STATUS(job_store_save_job(db, job, now_ms));
  // The event records both ends of the move, for example from running to checking, with the
  // caller's detail.
  QH_TRY_STATUS(job_store_append_event(db, lease.job_id, now_ms, JobEventKind::Transition, from, target, lease.owner,
                                       update.event_detail));
  QH_TRY_ASSIGN(reloaded, job_store_get_job(db, lease.tenant_id, lease.job_id));
  QH_TRY_ASSIGN(moved, job_expect_found(std::move(reloaded)));
  QH_TRY_STATUS(write.commit());
  return moved;
}

Status job_store_release_lease(sqlite3* db, const JobLease& lease) {
  // The changed-row count is not checked, so a release after another owner took the job succeeds
  // and changes nothing.
  QH_TRY_ASSIGN(lock, job_store_write_lock(db));
  QH_TRY_ASSIGN(stmt, Statement::prepare(db,
                                         "UPDATE jobs SET lease_owner=NULL, lease_expires_at_ms=NULL WHERE job_id=?1 "
                                         "AND tenant_id=?2 AND lease_owner=?3"));
  QH_TRY_STATUS(stmt.bind(lease.job_id, lease.tenant_id, lease.owner));
  return stmt.run();
}

}  // namespace qh
