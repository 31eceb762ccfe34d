#pragma once
// How a maintenance job enters the store: created for a tenant (or the job an
// earlier request already made handed back), and bound to the admitted issue
// revision that `maint run` is about to work on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "maintenance/job_store/job_store_db.h"
#include "maintenance/job_records.h"

namespace qh {

struct JobCreateRequest {
  std::string tenant_id;
  std::string owner;
  std::string repository;  // owner/name
  std::optional<std::string> natural_key;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> issue_revision_digest;
  std::optional<std::string> policy_revision;
  std::optional<std::string> branch;
  uint64_t repository_id = 0;
  uint64_t issue_number = 0;
};

struct JobCreated {
  JobRecord job;
  bool created = false;  // false: an existing job was handed back
};

// One write transaction: the idempotency key, then the natural key, then the
// newest active job of the same issue may name a job to hand back; otherwise
// a new `queued` job with its `created` event.
Result<JobCreated> job_store_create_job(JobStore& store, const JobCreateRequest& request, int64_t now_ms);

// Records the key for the job; a key the tenant already has is left as it was.
Status job_store_insert_idempotency_key(sqlite3* db, std::string_view tenant_id, std::string_view idempotency_key,
                                        std::string_view job_id, int64_t now_ms);

// The job, or "job was not stored" when the load found no row.
Result<JobRecord> job_expect_stored(std::optional<JobRecord> job);

// Binds a local job to the admitted revision named by the natural key.
Result<JobRecord> job_store_admit_issue_job(JobStore& store, std::string_view job_id, uint64_t repository_id,
                                            std::string_view natural_key, int64_t now_ms);

// "job-" and the 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string job_id_new();

}  // namespace qh
