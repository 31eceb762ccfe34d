/*
 * Maps job records to and from the `jobs` table through one column table, kJobColumns. That table
 * drives the SELECT list, the decoding of a row and the UPDATE statement, so all three keep the
 * same column order. A load finds a job by tenant and id. A save rewrites every mutable column and
 * fails unless exactly one row changed. An event gets the job's next sequence number inside its
 * own INSERT, and its detail is redacted and shortened first. Each function works on a raw
 * connection inside whatever transaction the caller holds.
 */
#include "maintenance/job_store/job_rows.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/never_destroyed.h"
#include "core/text.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_outcome_json.h"
#include "maintenance/job_store/job_store_db.h"
#include "redact/redact.h"
#include "store/row_fields.h"

namespace qh {

namespace {

// The limit counts UTF-8 characters, not bytes, and it applies to the text after redaction.
constexpr size_t kDetailMaxChars = 2000;

// An absent state stays absent, so an event with no from or to state binds NULL into from_state or
// to_state.
std::optional<std::string_view> state_text(std::optional<JobState> state) {
  if (!state) return std::nullopt;
  return job_state_display(*state);
}

// No column stores the cancellation; it is worked out on every decode. A Cancelled state wins over
// a pending request, and a request timestamp on any other state reads as Requested.
Cancellation derive_cancellation(const JobRecord& job) {
  if (job.state == JobState::Cancelled) return Cancellation::Cancelled;
  if (job.cancel_requested_at_ms) return Cancellation::Requested;
  return Cancellation::NotRequested;
}

// Reads the outcome_json column through RowText. A parse failure keeps its error and gains context
// saying that the stored outcome was the source.
Result<JobOutcome> stored_outcome(std::string_view text) {
  auto outcome = job_outcome_from_json(text);
  if (!outcome.ok()) return std::move(outcome).error().context("stored job outcome is not valid JSON");
  return outcome;
}

// The category and the detail make one failure; a stored category without
// a detail is no failure.
Status read_failure(const Statement& row, int index, JobRecord& job) {
  // This field spans two columns, so the category sits at `index` and the detail at `index + 1`,
  // in table order.
  QH_TRY_ASSIGN(category, (row_read_optional<JobFailureCategoryColumn>(row, index)));
  QH_TRY_ASSIGN(detail, row.read_optional_text(index + 1));
  // Only the detail decides whether a failure exists; the category may still be empty when it is
  // paired with the detail.
  if (detail) job.failure = failure_category_remediation(category, std::move(*detail));
  return ok_status();
}

// The inverse of read_failure. A failure with a detail but no category stores NULL and the text,
// and it reads back as a failure again. No failure stores NULL in both columns.
Status bind_failure(Statement& stmt, int param, const JobRecord& job) {
  if (job.failure && job.failure->category) {
    QH_TRY_STATUS(JobFailureCategoryColumn::bind(stmt, param, *job.failure->category));
  } else {
    QH_TRY_STATUS(stmt.bind_null(param));
  }
  if (job.failure) return stmt.bind_text(param + 1, job.failure->detail);
  return stmt.bind_null(param + 1);
}

// The entries follow the order of the table's columns. The two Key entries, job_id and tenant_id,
// select the row to update. The Fixed entries, issue_number and created_at_ms, and the keys are
// left out of the UPDATE's SET list.
constexpr RowField<JobRecord> kJobColumns[] = {
    row_field<&JobRecord::job_id>("job_id", RowRole::Key),
    row_field<&JobRecord::tenant_id>("tenant_id", RowRole::Key),
    row_field<&JobRecord::owner>("owner"),
    row_field<&JobRecord::repository_id>("repository_id"),
    row_field<&JobRecord::repository>("repository"),
    row_field<&JobRecord::issue_number>("issue_number", RowRole::Fixed),
    row_field<&JobRecord::natural_key>("natural_key"),
    row_field<&JobRecord::issue_revision_digest>("issue_revision_digest"),
    row_field<&JobRecord::policy_revision>("policy_revision"),
    row_field<JobStateColumn, &JobRecord::state>("state"),
    row_field<&JobRecord::current_provider>("current_provider"),
    row_field<&JobRecord::branch>("branch"),
    row_field<&JobRecord::base_sha>("base_sha"),
    row_field<&JobRecord::head_sha>("head_sha"),
    row_field<&JobRecord::evidence_ref>("evidence_ref"),
    row_field<&JobRecord::evidence_sha256>("evidence_sha256"),
    row_field<&JobRecord::pr_url>("pr_url"),
    RowField<JobRecord>{"failure_category, failure_detail", 2, &read_failure, &bind_failure},
    row_field<&JobRecord::attempt_number>("attempt_number"),
    row_field<&JobRecord::handoff_count>("handoff_count"),
    row_field<&JobRecord::cancel_requested_at_ms>("cancel_requested_at_ms"),
    row_field<&JobRecord::cancel_requested_by>("cancel_requested_by"),
    row_field<&JobRecord::lease_owner>("lease_owner"),
    row_field<&JobRecord::lease_expires_at_ms>("lease_expires_at_ms"),
    row_field<&JobRecord::deadline_ms>("deadline_ms"),
    row_field<&JobRecord::created_at_ms>("created_at_ms", RowRole::Fixed),
    row_field<&JobRecord::updated_at_ms>("updated_at_ms"),
    row_field<RowText<stored_outcome, job_outcome_to_json>, &JobRecord::outcome>("outcome_json"),
};

}  // namespace

// Built from the column table on first use and never destroyed, so callers can hold the reference
// at any time, including during static teardown.
const std::string& job_columns() {
  static const NeverDestroyed<std::string> columns(row_columns(kJobColumns));
  return *columns;
}

// The columns are decoded first, because the cancellation is derived from the decoded state and
// request time.
Result<JobRecord> job_row_decode(const Statement& row) {
  QH_TRY_ASSIGN(job, row_read(row, kJobColumns));
  job.cancellation = derive_cancellation(job);
  return job;
}

// row_next gives an empty optional when no row has both that tenant and that id.
Result<std::optional<JobRecord>> job_store_get_job(sqlite3* db, std::string_view tenant_id, std::string_view job_id) {
  QH_TRY_ASSIGN(stmt,
                Statement::prepare(db, fmt::format("SELECT {} FROM jobs WHERE tenant_id=?1 AND job_id=?2", job_columns())));
  QH_TRY_STATUS(stmt.bind(tenant_id, job_id));
  return row_next(stmt, job_row_decode);
}

// The job is copied so the update time can be clamped without touching the caller's record. For
// example, with job.updated_at_ms = 5000 and now_ms = 4000 after a clock step back, 5000 is
// stored.
Status job_store_save_job(sqlite3* db, const JobRecord& job, int64_t now_ms) {
  static const NeverDestroyed<std::string> update(row_update(kJobColumns, "jobs"));
  JobRecord row = job;
  row.updated_at_ms = std::max(now_ms, job.updated_at_ms);
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, *update));
  QH_TRY_STATUS(row_bind_update(stmt, row, kJobColumns));
  QH_TRY_STATUS(stmt.run());
  // A change count of zero means the key matched no row, for example a job of another tenant. The
  // error lets the caller's transaction roll back rather than commit a missed write.
  if (sqlite_changes(db) != 1) return AppError("job row was not updated");
  return ok_status();
}

Status job_store_append_event(sqlite3* db, std::string_view job_id, int64_t at_ms, JobEventKind kind,
                              std::optional<JobState> from, std::optional<JobState> to, std::string_view actor,
                              std::string_view detail) {
  const std::string sanitized = job_detail_sanitize(detail);
  // The sequence number is computed in the same statement: COALESCE turns the missing MAX of a
  // job's first event into 0, so that event gets 1. Writers hold the store lock and an immediate
  // transaction, and the (job_id, seq) primary key rejects any duplicate.
  QH_TRY_ASSIGN(stmt, Statement::prepare(db,
                                         "INSERT INTO job_events (job_id, seq, at_ms, kind, from_state, to_state, "
                                         "actor, detail) VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM job_events "
                                         "WHERE job_id=?1), ?2, ?3, ?4, ?5, ?6, ?7)"));
  QH_TRY_STATUS(stmt.bind(job_id, at_ms, job_event_kind_text(kind), state_text(from), state_text(to), actor,
                          sanitized));
  return stmt.run();
}

std::string job_detail_sanitize(std::string_view text) {
  // Stored text is valid UTF-8 whatever the detail was made of.
  std::string redacted = utf8_lossy(redact_secrets(text).text);
  // A text of exactly 2000 characters is kept whole. One of 2500 keeps its first 2000 characters
  // plus the ellipsis.
  if (utf8_char_count(redacted) <= kDetailMaxChars) return redacted;
  std::string cut = str_take_chars(redacted, kDetailMaxChars);
  cut += kEllipsis;
  return cut;
}

// Turns an absent job into the typed NotFound store error, so callers can tell it apart from a
// database failure.
Result<JobRecord> job_expect_found(std::optional<JobRecord> job) {
  if (!job) return job_store_error(JobStoreError{JobStoreError::NotFound{}});
  return std::move(*job);
}

}  // namespace qh
