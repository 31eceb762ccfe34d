/*
 * Creates maintenance jobs idempotently and binds them to issue revisions. job_store_create_job
 * validates the request, then in one write looks for a job to return instead of creating one, in
 * this order: a job recorded for the idempotency key, a job with the same natural key, and the
 * newest active job of the same issue. Only when none is found does it insert a Queued row, record
 * the key and append a Created event. JobCreated's flag tells the caller whether the job is new.
 * job_store_admit_issue_job binds a local-tenant job to a natural key, or rebinds a job that is
 * still queued when the issue changed.
 */
#include "maintenance/job_store/job_create.h"

#include <fmt/format.h>

#include "core/random.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_rows.h"
#include "maintenance/job_validate.h"
#include "maintenance/job_store/job_write.h"
#include "logging/logging.h"
#include "store/statement.h"

namespace qh {

namespace {

// Everything is checked before the store is touched.
Status validate_request(const JobCreateRequest& r) {
  // Every check runs before a transaction is opened, so an invalid request touches nothing in the
  // store.
  QH_TRY_STATUS(validate_tenant_id(r.tenant_id));
  QH_TRY_STATUS(validate_owner(r.owner));
  QH_TRY_STATUS(validate_repository(r.repository));
  if (r.issue_number == 0) return AppError("Issue number must be positive");
  // Both ids are later cast to int64_t for binding; these checks run on them first.
  QH_TRY_STATUS(sql_int64(r.repository_id));
  QH_TRY_STATUS(sql_int64(r.issue_number));
  // A natural or idempotency key is only validated when present. Absent keys skip their lookups
  // later.
  if (r.natural_key) QH_TRY_STATUS(job_natural_key_parse(*r.natural_key));
  if (r.idempotency_key) QH_TRY_STATUS(validate_idempotency_key(*r.idempotency_key));
  return ok_status();
}

Result<std::optional<std::string>> select_job_id(sqlite3* db, std::string_view sql, std::string_view a,
                                                 std::string_view b) {
  // Returns column 0 of the first row only, or an empty optional when there is no row. Both
  // parameters are bound as text.
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, sql));
  QH_TRY_STATUS(stmt.bind(a, b));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return std::optional<std::string>();
  QH_TRY_ASSIGN(id, stmt.read_text(0));
  return std::optional<std::string>(std::move(id));
}

Result<std::optional<std::string>> job_with_natural_key(sqlite3* db, std::string_view tenant_id,
                                                        std::string_view natural_key) {
  return select_job_id(db, "SELECT job_id FROM jobs WHERE tenant_id=?1 AND natural_key=?2", tenant_id, natural_key);
}

// The newest job of the issue that is still in an active state.
Result<std::optional<std::string>> active_job_of_issue(sqlite3* db, const JobCreateRequest& r) {
  // Rows come newest first, and the loop stops at the first row in an active state. A row whose
  // state does not parse is logged and skipped, never reused.
  QH_TRY_ASSIGN(stmt, Statement::prepare(db,
                                         "SELECT job_id, state FROM jobs WHERE tenant_id=?1 AND repository=?2 AND "
                                         "issue_number=?3 ORDER BY created_at_ms DESC"));
  QH_TRY_STATUS(stmt.bind(r.tenant_id, r.repository, static_cast<int64_t>(r.issue_number)));
  while (true) {
    QH_TRY_ASSIGN(row, stmt.step());
    if (!row) return std::optional<std::string>();
    const std::optional<JobState> state = job_state_parse(stmt.column_text(1));
    if (!state) {
      log_record(LogLevel::Debug, fmt::format("job store: job {} has the unknown state \"{}\"; not reused",
                                              stmt.column_text(0), stmt.column_text(1)));
    }
    if (state && job_state_is_active(*state)) {
      QH_TRY_ASSIGN(id, stmt.read_text(0));
      return std::optional<std::string>(std::move(id));
    }
  }
}

Status insert_job_row(sqlite3* db, const std::string& job_id, const JobCreateRequest& r, int64_t now_ms) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db,
                                         "INSERT INTO jobs (job_id, tenant_id, owner, repository_id, repository, "
                                         "issue_number, natural_key, issue_revision_digest, policy_revision, state, "
                                         "branch, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                                         "?9, ?10, ?11, ?12, ?12)"));
  QH_TRY_STATUS(stmt.bind(job_id, r.tenant_id, r.owner, static_cast<int64_t>(r.repository_id), r.repository,
                          static_cast<int64_t>(r.issue_number), r.natural_key, r.issue_revision_digest,
                          r.policy_revision, job_state_display(JobState::Queued), r.branch, now_ms));
  return stmt.run();
}

// Hands back an existing job unchanged, recording the request's key for it.
Result<JobCreated> reuse_job(sqlite3* db, JobStoreWrite& write, const JobCreateRequest& r, const std::string& job_id,
                             int64_t now_ms) {
  // Records the request's key for the reused job. Because of INSERT OR IGNORE, a key already
  // present keeps its existing row.
  if (r.idempotency_key) {
    QH_TRY_STATUS(job_store_insert_idempotency_key(db, r.tenant_id, *r.idempotency_key, job_id, now_ms));
  }
  // The job is reloaded so the caller gets the stored row, and the commit comes after the read.
  QH_TRY_ASSIGN(loaded, job_store_get_job(db, r.tenant_id, job_id));
  QH_TRY_ASSIGN(job, job_expect_found(std::move(loaded)));
  QH_TRY_STATUS(write.commit());
  return JobCreated{std::move(job), false};
}

Result<JobCreated> create_new_job(sqlite3* db, JobStoreWrite& write, const JobCreateRequest& r, int64_t now_ms) {
  const std::string job_id = job_id_new();
  QH_TRY_STATUS(insert_job_row(db, job_id, r, now_ms));
  if (r.idempotency_key) {
    QH_TRY_STATUS(job_store_insert_idempotency_key(db, r.tenant_id, *r.idempotency_key, job_id, now_ms));
  }
  // The Created event goes from no state to Queued, attributed to the request's owner, with text
  // such as "a/b issue #7".
  QH_TRY_STATUS(job_store_append_event(db, job_id, now_ms, JobEventKind::Created, std::nullopt, JobState::Queued,
                                       r.owner, fmt::format("{} issue #{}", r.repository, r.issue_number)));
  QH_TRY_ASSIGN(loaded, job_store_get_job(db, r.tenant_id, job_id));
  // A row that cannot be read back right after its insert is reported as "job was not stored".
  QH_TRY_ASSIGN(job, job_expect_stored(std::move(loaded)));
  QH_TRY_STATUS(write.commit());
  return JobCreated{std::move(job), true};
}

}  // namespace

std::string job_id_new() {
  std::string id = "job-";
  // The UUID's dashes are dropped, so the id is "job-" followed by the remaining characters.
  for (char c : uuid_v4()) {
    if (c != '-') id += c;
  }
  return id;
}

Status job_store_insert_idempotency_key(sqlite3* db, std::string_view tenant_id, std::string_view idempotency_key,
                                        std::string_view job_id, int64_t now_ms) {
  // INSERT OR IGNORE makes the call succeed without change when the insert would conflict with an
  // existing row.
  QH_TRY_ASSIGN(stmt, Statement::prepare(db,
                                         "INSERT OR IGNORE INTO job_idempotency (tenant_id, idempotency_key, job_id, "
                                         "created_at_ms) VALUES (?1, ?2, ?3, ?4)"));
  QH_TRY_STATUS(stmt.bind(tenant_id, idempotency_key, job_id, now_ms));
  return stmt.run();
}

Result<JobRecord> job_expect_stored(std::optional<JobRecord> job) {
  if (!job) return AppError("job was not stored");
  return std::move(*job);
}

Result<JobCreated> job_store_create_job(JobStore& store, const JobCreateRequest& r, int64_t now_ms) {
  QH_TRY_STATUS(validate_request(r));
  sqlite3* db = store.conn();
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));

  if (r.idempotency_key) {
    // The idempotency key is checked first, so a retried request gets its original job back even
    // if that job is no longer active.
    QH_TRY_ASSIGN(keyed, select_job_id(db, "SELECT job_id FROM job_idempotency WHERE tenant_id=?1 AND idempotency_key=?2",
                                       r.tenant_id, *r.idempotency_key));
    if (keyed) {
      QH_TRY_ASSIGN(loaded, job_store_get_job(db, r.tenant_id, *keyed));
      QH_TRY_ASSIGN(job, job_expect_found(std::move(loaded)));
      // A key reused for a different repository or issue is refused with IdempotencyConflict,
      // which carries the id of the job that holds the key.
      if (job.repository != r.repository || job.issue_number != r.issue_number) {
        return job_store_error(JobStoreError{JobStoreError::IdempotencyConflict{job.job_id}});
      }
      QH_TRY_STATUS(write.commit());
      return JobCreated{std::move(job), false};
    }
  }
  if (r.natural_key) {
    QH_TRY_ASSIGN(same_revision, job_with_natural_key(db, r.tenant_id, *r.natural_key));
    // A job with the same natural key is reused even if it has finished. Only without such a job
    // does the active-issue lookup run.
    if (same_revision) return reuse_job(db, write, r, *same_revision, now_ms);
  }
  QH_TRY_ASSIGN(active, active_job_of_issue(db, r));
  if (active) return reuse_job(db, write, r, *active, now_ms);
  return create_new_job(db, write, r, now_ms);
}

Result<JobRecord> job_store_admit_issue_job(JobStore& store, std::string_view job_id, uint64_t repository_id,
                                            std::string_view natural_key, int64_t now_ms) {
  // The key is parsed, and its repository compared, before the transaction starts.
  QH_TRY_ASSIGN(key, job_natural_key_parse(natural_key));
  if (key.repository_id != repository_id) return AppError("Natural key repository does not match");
  sqlite3* db = store.conn();
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_ASSIGN(loaded, job_store_get_job(db, kJobLocalTenant, job_id));
  QH_TRY_ASSIGN(job, job_expect_found(std::move(loaded)));
  if (key.issue_number != job.issue_number) return AppError("Natural key issue does not match the job");
  // Binding the key the job already has is a no-op that still commits and returns the loaded job.
  if (job.natural_key == natural_key) {
    QH_TRY_STATUS(write.commit());
    return job;
  }
  QH_TRY_ASSIGN(holder, job_with_natural_key(db, kJobLocalTenant, natural_key));
  // A key already held by another job is refused with that job's id.
  if (holder) return job_store_error(JobStoreError{JobStoreError::IdempotencyConflict{*holder}});

  std::string note;
  // A first binding is allowed in any state, but changing an existing key is allowed only while
  // the job is Queued. For example, a queued job on revision A whose issue now reads B gets the
  // note "the issue changed; now runs revision B (was A)".
  if (!job.natural_key) {
    note = fmt::format("bound to issue revision {}", key.issue_revision_digest);
  } else {
    if (job.state != JobState::Queued) return job_store_error(JobStoreError{JobStoreError::NotActionable{job.state}});
    note = fmt::format("the issue changed; now runs revision {} (was {})", key.issue_revision_digest,
                       job.issue_revision_digest.value_or("unknown"));
  }
  // Repository id, digest and policy revision all come from the parsed key, so the stored columns
  // match the key they were taken from.
  job.natural_key = std::string(natural_key);
  job.repository_id = repository_id;
  job.issue_revision_digest = key.issue_revision_digest;
  job.policy_revision = key.policy_revision;
  QH_TRY_STATUS(job_store_save_job(db, job, now_ms));
  QH_TRY_STATUS(job_store_append_event(db, job.job_id, now_ms, JobEventKind::Note, std::nullopt, std::nullopt,
                                       kJobLocalOperator, note));
  // The job is reloaded after saving, so the returned record is what the store now holds.
  QH_TRY_ASSIGN(reloaded, job_store_get_job(db, kJobLocalTenant, job_id));
  QH_TRY_ASSIGN(admitted, job_expect_found(std::move(reloaded)));
  QH_TRY_STATUS(write.commit());
  return admitted;
}

}  // namespace qh
