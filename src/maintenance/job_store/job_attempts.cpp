/*
 * Reads and writes a job's per-turn provider attempt rows. Listing first checks that the job
 * exists for the tenant, then selects and decodes the columns of kJobAttemptColumns. Opening and
 * closing a turn each run inside one JobStoreWrite and first confirm the caller's lease with
 * job_store_load_leased_job. Opening inserts a `running` row and makes the provider the job's
 * current one. Closing updates only a row that is still `running`, so each turn can be closed
 * once, and it must be opened before it can be closed.
 */
#include "maintenance/job_store/job_attempts.h"

#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_queries.h"
#include "maintenance/job_store/job_rows.h"
#include "maintenance/job_store/job_write.h"
#include "store/row_fields.h"

namespace qh {

namespace {

// The error text used when a stored outcome word does not parse into an AttemptOutcome.
constexpr char kUnknownOutcome[] = "stored attempt outcome is unknown";

// One table drives both the SELECT column list (row_select) and the decoding of each row
// (row_read_all). The outcome and failure_category columns are parsed from words instead of being
// read directly.
constexpr RowField<JobAttemptRow> kJobAttemptColumns[] = {
    row_field<&JobAttemptRow::attempt_number>("attempt_number"),
    row_field<&JobAttemptRow::turn>("turn"),
    row_field<&JobAttemptRow::provider>("provider"),
    row_field<&JobAttemptRow::cli_version>("cli_version"),
    row_field<&JobAttemptRow::session_ref>("session_ref"),
    row_field<&JobAttemptRow::started_at_ms>("started_at_ms"),
    row_field<&JobAttemptRow::finished_at_ms>("finished_at_ms"),
    row_field<RowWord<attempt_outcome_parse, kUnknownOutcome>, &JobAttemptRow::outcome>("outcome"),
    row_field<JobFailureCategoryColumn, &JobAttemptRow::failure_category>("failure_category"),
    row_field<&JobAttemptRow::detail>("detail"),
    row_field<&JobAttemptRow::resets_at_ms>("resets_at_ms"),
    row_field<&JobAttemptRow::provider_outcome>("provider_outcome"),
};

}  // namespace

Result<std::vector<JobAttemptRow>> job_store_list_attempts(JobStore& store, std::string_view tenant_id,
                                                           std::string_view job_id) {
  // Loading the job through the tenant check keeps another tenant's job id from listing its
  // attempts.
  QH_TRY_ASSIGN(loaded, job_store_get_checked(store, tenant_id, job_id));
  QH_TRY_ASSIGN(job, job_expect_found(std::move(loaded)));
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.conn(), row_select(kJobAttemptColumns,
                                                                   "FROM job_attempts WHERE job_id=?1 "
                                                                   "ORDER BY attempt_number, turn")));
  // Binds the id of the loaded record, not the caller's raw string.
  QH_TRY_STATUS(stmt.bind(job.job_id));
  return row_read_all(stmt, kJobAttemptColumns);
}

Status job_store_begin_attempt_turn(JobStore& store, const JobLease& lease, uint32_t attempt_number, uint32_t turn,
                                    std::string_view provider, int64_t now_ms) {
  sqlite3* db = store.conn();
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_STATUS(job_store_load_leased_job(db, lease));
  // Zero for either number is rejected after the lease check but before anything is written, and
  // the transaction is not committed.
  if (attempt_number == 0 || turn == 0) return AppError("Attempt and turn start at 1");
  QH_TRY_ASSIGN(insert, Statement::prepare(db,
                                           "INSERT INTO job_attempts (job_id, attempt_number, turn, provider, "
                                           "started_at_ms, outcome) VALUES (?1,?2,?3,?4,?5,'running')"));
  // The outcome starts as the literal 'running'; the finish step later matches on it.
  QH_TRY_STATUS(insert.bind(lease.job_id, attempt_number, turn, provider, now_ms));
  QH_TRY_STATUS(insert.run());
  // Setting current_provider in the same transaction keeps the job row and its newest attempt row
  // in agreement.
  QH_TRY_ASSIGN(update, Statement::prepare(db, "UPDATE jobs SET current_provider=?1, updated_at_ms=?2 WHERE job_id=?3"));
  QH_TRY_STATUS(update.bind(provider, now_ms, lease.job_id));
  QH_TRY_STATUS(update.run());
  return write.commit();
}

Status job_store_finish_attempt_turn(JobStore& store, const JobLease& lease, uint32_t attempt_number, uint32_t turn,
                                     const AttemptEnd& end, int64_t now_ms) {
  // Checked before any transaction is opened, because a turn cannot end as still running.
  if (end.outcome == AttemptOutcome::Running) return AppError("An ended attempt needs a final outcome");
  sqlite3* db = store.conn();
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_STATUS(job_store_load_leased_job(db, lease));
  // The detail is sanitised here, so whatever the caller sends is never stored raw.
  const std::string detail = job_detail_sanitize(end.detail);
  // `outcome='running'` limits the update to an open row, so closing the same turn a second time
  // matches nothing.
  QH_TRY_ASSIGN(stmt, Statement::prepare(db,
                                         "UPDATE job_attempts SET outcome=?1, cli_version=?2, session_ref=?3, "
                                         "failure_category=?4, detail=?5, finished_at_ms=?6, resets_at_ms=?7, "
                                         "provider_outcome=?8 WHERE job_id=?9 AND attempt_number=?10 AND turn=?11 "
                                         "AND outcome='running'"));
  std::optional<std::string_view> failure_category;
  // The optional category is bound as its text, or as NULL when there is none.
  if (end.failure_category) failure_category = failure_category_text(*end.failure_category);
  QH_TRY_STATUS(stmt.bind(attempt_outcome_text(end.outcome), end.cli_version, end.session_ref, failure_category,
                          detail, now_ms, end.resets_at_ms, end.provider_outcome, lease.job_id, attempt_number, turn));
  QH_TRY_STATUS(stmt.run());
  // Zero changed rows means there is no open row for that job, attempt and turn: it was never
  // opened or is already closed. The write is then left uncommitted.
  if (sqlite_changes(db) != 1) return AppError("The provider attempt was not open");
  return write.commit();
}

}  // namespace qh
