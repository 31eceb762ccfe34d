#include "maintenance/job_store/job_rows.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_outcome_json.h"
#include "maintenance/job_store/job_store_db.h"
#include "redact/redact.h"
#include "store/statement.h"

namespace qh {

const std::string_view kJobColumns =
    "job_id, tenant_id, owner, repository_id, repository, issue_number, natural_key, issue_revision_digest, "
    "policy_revision, state, current_provider, branch, base_sha, head_sha, evidence_ref, evidence_sha256, pr_url, "
    "failure_category, failure_detail, attempt_number, handoff_count, cancel_requested_at_ms, cancel_requested_by, "
    "lease_owner, lease_expires_at_ms, deadline_ms, created_at_ms, updated_at_ms, outcome_json";

namespace {

constexpr size_t kDetailMaxChars = 2000;

AppError out_of_range() { return AppError("out of range integral type conversion attempted"); }

std::optional<std::string_view> state_text(std::optional<JobState> state) {
  if (!state) return std::nullopt;
  return job_state_display(*state);
}

Cancellation derive_cancellation(const JobRecord& job) {
  if (job.state == JobState::Cancelled) return Cancellation::Cancelled;
  if (job.cancel_requested_at_ms) return Cancellation::Requested;
  return Cancellation::NotRequested;
}

}  // namespace

Result<JobRecord> job_row_decode(const Statement& row) {
  JobRecord job;
  QH_TRY_ASSIGN(job_id, row.read_text(0));
  QH_TRY_ASSIGN(tenant_id, row.read_text(1));
  QH_TRY_ASSIGN(owner, row.read_text(2));
  QH_TRY_ASSIGN(repository_id, job_column_u64(row, 3));
  QH_TRY_ASSIGN(repository, row.read_text(4));
  QH_TRY_ASSIGN(issue_number, job_column_u64(row, 5));
  QH_TRY_ASSIGN(natural_key, row.read_optional_text(6));
  QH_TRY_ASSIGN(issue_revision_digest, row.read_optional_text(7));
  QH_TRY_ASSIGN(policy_revision, row.read_optional_text(8));
  QH_TRY_ASSIGN(state_text, row.read_text(9));
  const std::optional<JobState> state = job_state_parse(state_text);
  if (!state) return AppError(fmt::format("stored job state {} is unknown", state_text));
  QH_TRY_ASSIGN(current_provider, row.read_optional_text(10));
  QH_TRY_ASSIGN(branch, row.read_optional_text(11));
  QH_TRY_ASSIGN(base_sha, row.read_optional_text(12));
  QH_TRY_ASSIGN(head_sha, row.read_optional_text(13));
  QH_TRY_ASSIGN(evidence_ref, row.read_optional_text(14));
  QH_TRY_ASSIGN(evidence_sha256, row.read_optional_text(15));
  QH_TRY_ASSIGN(pr_url, row.read_optional_text(16));
  QH_TRY_ASSIGN(category_text, row.read_optional_text(17));
  std::optional<FailureCategory> category;
  if (category_text) {
    category = failure_category_parse(*category_text);
    if (!category) return AppError("stored failure category is unknown");
  }
  QH_TRY_ASSIGN(failure_detail, row.read_optional_text(18));
  QH_TRY_ASSIGN(attempt_number, job_column_u32(row, 19));
  QH_TRY_ASSIGN(handoff_count, job_column_u32(row, 20));
  QH_TRY_ASSIGN(cancel_requested_at_ms, row.read_optional_int64(21));
  QH_TRY_ASSIGN(cancel_requested_by, row.read_optional_text(22));
  QH_TRY_ASSIGN(lease_owner, row.read_optional_text(23));
  QH_TRY_ASSIGN(lease_expires_at_ms, row.read_optional_int64(24));
  QH_TRY_ASSIGN(deadline_ms, row.read_optional_int64(25));
  QH_TRY_ASSIGN(created_at_ms, row.read_int64(26));
  QH_TRY_ASSIGN(updated_at_ms, row.read_int64(27));
  QH_TRY_ASSIGN(outcome_json, row.read_optional_text(28));

  job.job_id = std::move(job_id);
  job.tenant_id = std::move(tenant_id);
  job.owner = std::move(owner);
  job.repository_id = repository_id;
  job.repository = std::move(repository);
  job.issue_number = issue_number;
  job.natural_key = std::move(natural_key);
  job.issue_revision_digest = std::move(issue_revision_digest);
  job.policy_revision = std::move(policy_revision);
  job.state = *state;
  job.current_provider = std::move(current_provider);
  job.branch = std::move(branch);
  job.base_sha = std::move(base_sha);
  job.head_sha = std::move(head_sha);
  job.evidence_ref = std::move(evidence_ref);
  job.evidence_sha256 = std::move(evidence_sha256);
  job.pr_url = std::move(pr_url);
  // A stored category without a detail is no failure.
  if (failure_detail) job.failure = failure_category_remediation(category, std::move(*failure_detail));
  job.attempt_number = attempt_number;
  job.handoff_count = handoff_count;
  job.cancel_requested_at_ms = cancel_requested_at_ms;
  job.cancel_requested_by = std::move(cancel_requested_by);
  job.lease_owner = std::move(lease_owner);
  job.lease_expires_at_ms = lease_expires_at_ms;
  job.deadline_ms = deadline_ms;
  job.created_at_ms = created_at_ms;
  job.updated_at_ms = updated_at_ms;
  if (outcome_json) {
    auto outcome = job_outcome_from_json(*outcome_json);
    if (!outcome.ok()) return std::move(outcome).error().context("stored job outcome is not valid JSON");
    job.outcome = std::move(outcome).value();
  }
  job.cancellation = derive_cancellation(job);
  return job;
}

Result<std::optional<JobRecord>> job_store_get_job(sqlite3* db, std::string_view tenant_id, std::string_view job_id) {
  QH_TRY_ASSIGN(stmt,
                Statement::prepare(db, fmt::format("SELECT {} FROM jobs WHERE tenant_id=?1 AND job_id=?2", kJobColumns)));
  QH_TRY_STATUS(stmt.bind(tenant_id, job_id));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return std::optional<JobRecord>();
  QH_TRY_ASSIGN(job, job_row_decode(stmt));
  return std::optional<JobRecord>(std::move(job));
}

Status job_store_save_job(sqlite3* db, const JobRecord& job, int64_t now_ms) {
  std::optional<std::string> outcome_json;
  if (job.outcome) {
    QH_TRY_ASSIGN(text, job_outcome_to_json(*job.outcome));
    outcome_json = std::move(text);
  }
  QH_TRY_ASSIGN(repository_id, sql_int64(job.repository_id));
  const int64_t updated_at_ms = std::max(now_ms, job.updated_at_ms);

  QH_TRY_ASSIGN(stmt, Statement::prepare(db,
                                         "UPDATE jobs SET owner=?1, repository_id=?2, repository=?3, natural_key=?4, "
                                         "issue_revision_digest=?5, policy_revision=?6, state=?7, current_provider=?8, "
                                         "branch=?9, base_sha=?10, head_sha=?11, evidence_ref=?12, evidence_sha256=?13, "
                                         "pr_url=?14, failure_category=?15, failure_detail=?16, attempt_number=?17, "
                                         "handoff_count=?18, cancel_requested_at_ms=?19, cancel_requested_by=?20, "
                                         "lease_owner=?21, lease_expires_at_ms=?22, deadline_ms=?23, updated_at_ms=?24, "
                                         "outcome_json=?25 WHERE job_id=?26 AND tenant_id=?27"));
  std::optional<std::string_view> failure_category;
  if (job.failure && job.failure->category) failure_category = failure_category_text(*job.failure->category);
  std::optional<std::string_view> failure_detail;
  if (job.failure) failure_detail = job.failure->detail;
  QH_TRY_STATUS(stmt.bind(job.owner, repository_id, job.repository, job.natural_key, job.issue_revision_digest,
                          job.policy_revision, job_state_display(job.state), job.current_provider, job.branch,
                          job.base_sha, job.head_sha, job.evidence_ref, job.evidence_sha256, job.pr_url,
                          failure_category, failure_detail, job.attempt_number, job.handoff_count,
                          job.cancel_requested_at_ms, job.cancel_requested_by, job.lease_owner,
                          job.lease_expires_at_ms, job.deadline_ms, updated_at_ms, outcome_json, job.job_id,
                          job.tenant_id));
  QH_TRY_STATUS(stmt.run());
  if (sqlite_changes(db) != 1) return AppError("job row was not updated");
  return ok_status();
}

Status job_store_append_event(sqlite3* db, std::string_view job_id, int64_t at_ms, JobEventKind kind,
                              std::optional<JobState> from, std::optional<JobState> to, std::string_view actor,
                              std::string_view detail) {
  const std::string sanitized = job_detail_sanitize(detail);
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
  if (utf8_char_count(redacted) <= kDetailMaxChars) return redacted;
  std::string cut = str_take_chars(redacted, kDetailMaxChars);
  cut += kEllipsis;
  return cut;
}

Result<uint64_t> job_column_u64(const Statement& row, int index) {
  QH_TRY_ASSIGN(v, row.read_int64(index));
  if (v < 0) return out_of_range();
  return static_cast<uint64_t>(v);
}

Result<uint32_t> job_column_u32(const Statement& row, int index) {
  QH_TRY_ASSIGN(v, row.read_int64(index));
  if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) return out_of_range();
  return static_cast<uint32_t>(v);
}

Result<JobRecord> job_expect_found(std::optional<JobRecord> job) {
  if (!job) return job_store_error(JobStoreError{JobStoreError::NotFound{}});
  return std::move(*job);
}

}  // namespace qh
