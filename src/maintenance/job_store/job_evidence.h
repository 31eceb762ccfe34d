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

// The job's draft pull request: nothing when the job has no branch or no URL,
// or when the branch's row belongs to another tenant.
Result<std::optional<JobPrRow>> job_store_get_job_pr(JobStore& store, std::string_view tenant_id,
                                                     std::string_view job_id);
// The row of the repository branch, whoever's it is.
Result<std::optional<JobPrRow>> job_store_find_pr(sqlite3* db, uint64_t repository_id, std::string_view branch);
// The same, only when it belongs to the tenant.
Result<std::optional<JobPrRow>> job_store_find_tenant_pr(sqlite3* db, std::string_view tenant_id,
                                                         uint64_t repository_id, std::string_view branch);
// The row, or "PR row vanished".
Result<JobPrRow> job_pr_expect(std::optional<JobPrRow> row);

}  // namespace qh
