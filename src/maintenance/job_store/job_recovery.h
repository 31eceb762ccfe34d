#pragma once
// Changes made to a job from outside the process that works on it: a
// cancellation (at once, or as a request the running process honours at its
// next checkpoint), a retry that queues a stopped job again, and the
// recovery of jobs whose process died holding the lease.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "maintenance/job_store/job_store_db.h"
#include "maintenance/job_records.h"

namespace qh {

inline constexpr uint32_t kJobMaxAttempts = 5;

Result<JobRecord> job_store_cancel_job(JobStore& store, std::string_view tenant_id, std::string_view job_id,
                                       std::string_view actor, int64_t now_ms);
Result<JobRecord> job_store_retry_job(JobStore& store, std::string_view tenant_id, std::string_view job_id,
                                      std::string_view actor, int64_t now_ms);
// Blocks every active job whose lease expired before `now_ms` (and only
// drops the lease of resting ones); returns the ids of the blocked jobs.
// All or nothing.
Result<std::vector<std::string>> job_store_expire_leases(JobStore& store, int64_t now_ms);

}  // namespace qh
