#pragma once
// The evidence bundle of a job, recorded once the driver built and verified
// it, and the draft pull-request rows (`job_prs`) jobs opened.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "maintenance/job_store/job_lease.h"
#include "maintenance/job_store/job_store_db.h"
#include "maintenance/job_records.h"

namespace qh {

// Stores the bundle's location (relative to the data home) and its SHA-256
// on the job, under the lease; returns the job as stored.
Result<JobRecord> job_store_record_evidence(JobStore& store, const JobLease& lease, std::string_view reference,
                                            std::string_view sha256, int64_t now_ms);

// The job's draft pull request: the row of its repository and branch, also
// while the job itself has no URL yet (a run that opened the pull request
// and stopped before recording it); nothing when the job has no branch, no
// row exists, or the row belongs to another tenant.
Result<std::optional<JobPrRow>> job_store_get_job_pr(JobStore& store, std::string_view tenant_id,
                                                     std::string_view job_id);
// The row of the repository branch, whoever's it is.
Result<std::optional<JobPrRow>> job_store_find_pr(sqlite3* db, uint64_t repository_id, std::string_view branch);
// The same, only when it belongs to the tenant.
Result<std::optional<JobPrRow>> job_store_find_tenant_pr(sqlite3* db, std::string_view tenant_id,
                                                         uint64_t repository_id, std::string_view branch);
// Records the job's draft pull request in one immediate transaction: the
// branch's `job_prs` row created, or updated when the tenant already has it
// ("the branch's draft PR belongs to another tenant" when another has), the
// URL and branch set on the leased job with a "draft PR {url}" note, and
// the row read back. Errors: "Draft PR URL must be https", "Draft PR branch
// is empty", "value does not fit in SQLite", a lost lease, the store's.
Result<JobPrRow> job_store_record_draft_pr(JobStore& store, const JobLease& lease, uint64_t repository_id,
                                           std::string_view branch, std::string_view url, std::string_view head_sha,
                                           int64_t now_ms);

// The row, or "PR row vanished".
Result<JobPrRow> job_pr_expect(std::optional<JobPrRow> row);

}  // namespace qh
