#pragma once
// A job's provider attempts (`job_attempts`, one row per provider turn): the
// maintenance driver opens a `running` row when a turn starts and closes it
// here; the `maint` commands and MCP tools read them back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "maintenance/job_store/job_lease.h"
#include "maintenance/job_store/job_store_db.h"
#include "maintenance/job_records.h"

namespace qh {

// How a turn ended.
struct AttemptEnd {
  AttemptOutcome outcome = AttemptOutcome::Completed;  // never `running`
  std::optional<FailureCategory> failure_category;
  std::string detail;  // sanitised before it is stored
  std::optional<std::string> cli_version;
  std::optional<std::string> session_ref;
  std::optional<std::string> provider_outcome;
  std::optional<int64_t> resets_at_ms;
};

// The job's attempts ordered by attempt number, then turn.
Result<std::vector<JobAttemptRow>> job_store_list_attempts(JobStore& store, std::string_view tenant_id,
                                                           std::string_view job_id);
// Opens a turn, under the lease and in one write: a `running` row of that
// attempt and turn (both from 1: "Attempt and turn start at 1") for the
// provider, which becomes the job's current provider.
Status job_store_begin_attempt_turn(JobStore& store, const JobLease& lease, uint32_t attempt_number, uint32_t turn,
                                    std::string_view provider, int64_t now_ms);
// Closes the open (`running`) row of that attempt and turn, under the lease.
Status job_store_finish_attempt_turn(JobStore& store, const JobLease& lease, uint32_t attempt_number, uint32_t turn,
                                     const AttemptEnd& end, int64_t now_ms);

}  // namespace qh
