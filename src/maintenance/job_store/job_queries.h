#pragma once
// The read side of the job store: one job by an id from outside, a job's
// events after a sequence number, and a tenant's jobs page by page, newest
// first. Nothing here writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "maintenance/job_store/job_store_db.h"
#include "maintenance/job_records.h"

namespace qh {

struct JobEventRecord {
  uint64_t seq = 0;
  int64_t at_ms = 0;
  JobEventKind kind = JobEventKind::Note;
  std::optional<JobState> from_state;
  std::optional<JobState> to_state;
  std::string actor;
  std::string detail;
};

struct JobListFilter {
  std::optional<std::string> repository;
  std::optional<uint64_t> issue_number;
  std::optional<JobState> state;
};

struct JobPageRequest {
  std::optional<std::string> cursor;  // "{created_at_ms}:{job_id}" of the last job seen
  uint64_t limit = 0;                 // 1 to 100
};

struct JobPage {
  std::vector<JobRecord> jobs;
  std::optional<std::string> next_cursor;  // only when more jobs follow
};

inline constexpr uint64_t kJobPageMaxLimit = 100;
inline constexpr uint64_t kJobEventsMaxLimit = 500;

// Nothing for an id of the wrong shape (reported like a missing job); an
// error for a malformed tenant id.
Result<std::optional<JobRecord>> job_store_get_checked(JobStore& store, std::string_view tenant_id,
                                                       std::string_view job_id);
// Events with `seq` above `after`, oldest first, at most `limit` (0 reads as
// 1, more than 500 as 500).
Result<std::vector<JobEventRecord>> job_store_list_events(JobStore& store, std::string_view tenant_id,
                                                          std::string_view job_id, uint64_t after, uint64_t limit);
Result<JobPage> job_store_list_jobs_page(JobStore& store, std::string_view tenant_id, const JobListFilter& filter,
                                         const JobPageRequest& page);

// The state's text form as a JSON string.
nlohmann::json job_state_name(JobState state);

// "Page cursor is invalid", for every cursor that does not decode.
AppError error_page_cursor_invalid();

}  // namespace qh
