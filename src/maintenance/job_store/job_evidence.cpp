/*
 * Records a leased job's verified evidence bundle and its draft pull request, and looks up the
 * `job_prs` rows those writes leave behind. Each write opens a JobStoreWrite, reloads the job
 * through the lease so a lost lease fails before anything changes, saves the job, appends a note
 * event, reads the result back and only then commits, so any early error return skips the commit.
 * A `job_prs` row is keyed by repository id and branch, and those two are not among the columns
 * read, so the finders fill them in from their arguments. Only job_store_find_tenant_pr filters by
 * tenant; job_store_find_pr sees every tenant's row.
 */
#include "maintenance/job_store/job_evidence.h"

#include <fmt/format.h>

#include "maintenance/job_store/job_queries.h"
#include "maintenance/job_store/job_rows.h"
#include "maintenance/job_validate.h"
#include "maintenance/job_store/job_write.h"
#include "store/row_fields.h"

namespace qh {

namespace {

// A pull request's row but its key (repository and branch).
constexpr RowField<JobPrRow> kPrColumns[] = {
    row_field<&JobPrRow::tenant_id>("tenant_id"),
    row_field<&JobPrRow::url>("url"),
    row_field<&JobPrRow::head_sha>("head_sha"),
    row_field<&JobPrRow::first_job_id>("first_job_id"),
    row_field<&JobPrRow::last_job_id>("last_job_id"),
    row_field<&JobPrRow::created_at_ms>("created_at_ms"),
    row_field<&JobPrRow::updated_at_ms>("updated_at_ms"),
};

}  // namespace

// The reference and the digest are checked before any transaction opens, so bad input never starts
// a write or touches the job.
Result<JobRecord> job_store_record_evidence(JobStore& store, const JobLease& lease, std::string_view reference,
                                            std::string_view sha256, int64_t now_ms) {
  QH_TRY_STATUS(validate_evidence_ref(reference));
  if (!is_lower_hex(sha256, 64)) return AppError("Evidence digest must be a lowercase SHA-256");
  sqlite3* db = store.conn();
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_ASSIGN(job, job_store_load_leased_job(db, lease));
  job.evidence_ref = std::string(reference);
  job.evidence_sha256 = std::string(sha256);
  QH_TRY_STATUS(job_store_save_job(db, job, now_ms));
  QH_TRY_STATUS(job_store_append_event(db, lease.job_id, now_ms, JobEventKind::Note, std::nullopt, std::nullopt,
                                       lease.owner, fmt::format("verified evidence stored at {}", reference)));
  // The job is read back inside the same transaction, so the caller gets the row as the store now
  // holds it rather than the in-memory copy that was saved.
  QH_TRY_ASSIGN(reloaded, job_store_get_job(db, lease.tenant_id, lease.job_id));
  QH_TRY_ASSIGN(stored, job_expect_found(std::move(reloaded)));
  QH_TRY_STATUS(write.commit());
  return stored;
}

// sql_int64 fails before any query when the unsigned id does not fit SQLite's signed integer. Only
// the first matching row is read.
Result<std::optional<JobPrRow>> job_store_find_pr(sqlite3* db, uint64_t repository_id, std::string_view branch) {
  QH_TRY_ASSIGN(id, sql_int64(repository_id));
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, row_select(kPrColumns, "FROM job_prs WHERE repository_id=?1 AND branch=?2")));
  QH_TRY_STATUS(stmt.bind(id, branch));
  QH_TRY_ASSIGN(pr, row_read_next(stmt, kPrColumns));
  // The key columns are not in kPrColumns, so a found row gets them from the arguments it was
  // looked up by.
  if (pr) {
    pr->repository_id = repository_id;
    pr->branch = std::string(branch);
  }
  return pr;
}

Result<std::optional<JobPrRow>> job_store_find_tenant_pr(sqlite3* db, std::string_view tenant_id,
                                                         uint64_t repository_id, std::string_view branch) {
  QH_TRY_ASSIGN(row, job_store_find_pr(db, repository_id, branch));
  // A branch's pull request is never shown to another tenant.
  if (row && row->tenant_id != tenant_id) return std::optional<JobPrRow>();
  return row;
}

Result<std::optional<JobPrRow>> job_store_get_job_pr(JobStore& store, std::string_view tenant_id,
                                                     std::string_view job_id) {
  // The job is loaded with the tenant check; a missing job is an error, while a job without a
  // branch gives an empty result without touching `job_prs`. The row is looked up under the job's
  // own tenant, so it is found even while the job has no pr_url yet.
  QH_TRY_ASSIGN(loaded, job_store_get_checked(store, tenant_id, job_id));
  QH_TRY_ASSIGN(job, job_expect_found(std::move(loaded)));
  if (!job.branch) return std::optional<JobPrRow>();
  return job_store_find_tenant_pr(store.conn(), job.tenant_id, job.repository_id, *job.branch);
}

Result<JobPrRow> job_store_record_draft_pr(JobStore& store, const JobLease& lease, uint64_t repository_id,
                                           std::string_view branch, std::string_view url, std::string_view head_sha,
                                           int64_t now_ms) {
  // The URL, branch and id conversion are checked before the transaction, so these errors leave
  // the store untouched.
  if (!url.starts_with("https://")) return AppError("Draft PR URL must be https");
  if (branch.empty()) return AppError("Draft PR branch is empty");
  QH_TRY_ASSIGN(repo, sql_int64(repository_id));
  sqlite3* db = store.conn();
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_ASSIGN(job, job_store_load_leased_job(db, lease));
  // The unfiltered finder is used on purpose: a row owned by another tenant is seen and refused
  // here, instead of looking absent and leading to an insert on the same repository and branch.
  QH_TRY_ASSIGN(existing, job_store_find_pr(db, repository_id, branch));
  if (existing && existing->tenant_id != job.tenant_id) return AppError("the branch's draft PR belongs to another tenant");
  // An update keeps first_job_id and created_at_ms; only the URL, head SHA, last job and update
  // time move to this job.
  if (existing) {
    QH_TRY_ASSIGN(update, Statement::prepare(db, "UPDATE job_prs SET url=?1, head_sha=?2, last_job_id=?3, "
                                                 "updated_at_ms=?4 WHERE repository_id=?5 AND branch=?6"));
    QH_TRY_STATUS(update.bind(url, head_sha, lease.job_id, now_ms, repo, branch));
    QH_TRY_STATUS(update.run());
  } else {
    // ?6 and ?7 are each bound once and used twice: a job "job-a" inserting at 1000 gets
    // first_job_id = last_job_id = "job-a" and created_at_ms = updated_at_ms = 1000.
    QH_TRY_ASSIGN(insert, Statement::prepare(db, "INSERT INTO job_prs (repository_id, branch, tenant_id, url, "
                                                 "head_sha, first_job_id, last_job_id, created_at_ms, updated_at_ms) "
                                                 "VALUES (?1,?2,?3,?4,?5,?6,?6,?7,?7)"));
    QH_TRY_STATUS(insert.bind(repo, branch, job.tenant_id, url, head_sha, lease.job_id, now_ms));
    QH_TRY_STATUS(insert.run());
  }
  job.pr_url = std::string(url);
  job.branch = std::string(branch);
  QH_TRY_STATUS(job_store_save_job(db, job, now_ms));
  QH_TRY_STATUS(job_store_append_event(db, lease.job_id, now_ms, JobEventKind::Note, std::nullopt, std::nullopt,
                                       lease.owner, fmt::format("draft PR {}", url)));
  // The read-back goes through the tenant filter; a missing row becomes "PR row vanished" before
  // the commit, so nothing is committed then.
  QH_TRY_ASSIGN(row, job_store_find_tenant_pr(db, job.tenant_id, repository_id, branch));
  QH_TRY_ASSIGN(stored, job_pr_expect(std::move(row)));
  QH_TRY_STATUS(write.commit());
  return stored;
}

Result<JobPrRow> job_pr_expect(std::optional<JobPrRow> row) {
  if (!row) return AppError("PR row vanished");
  return std::move(*row);
}

}  // namespace qh
