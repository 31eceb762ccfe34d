#pragma once
// The row-level building blocks every job operation is made of: load one
// job, write one job back whole, append one event, and sanitise a free-text
// detail before it is stored. None opens a transaction: callers run them
// inside their own write (job_write.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "maintenance/job_records.h"
#include "maintenance/job_store/job_model.h"
#include "store/row_fields.h"

struct sqlite3;

namespace qh {

// The tenant and the actor of jobs made on this machine by its own user.
inline constexpr std::string_view kJobLocalTenant = "local";
inline constexpr std::string_view kJobLocalOperator = "local-operator";

// The 29 columns of `jobs` in table order, for the SELECT lists whose rows
// job_row_decode reads.
const std::string& job_columns();

// The tenant's job with that id, or nothing. Ids are not validated here.
Result<std::optional<JobRecord>> job_store_get_job(sqlite3* db, std::string_view tenant_id, std::string_view job_id);
// Decodes the current row of a statement that selected job_columns().
Result<JobRecord> job_row_decode(const Statement& row);
// Writes every column but the id, tenant, issue and creation time; the
// stored update time never moves backwards. Exactly one row must change.
Status job_store_save_job(sqlite3* db, const JobRecord& job, int64_t now_ms);
// Appends the job's next event (sequence numbers start at 1, without gaps);
// the detail is sanitised.
Status job_store_append_event(sqlite3* db, std::string_view job_id, int64_t at_ms, JobEventKind kind,
                              std::optional<JobState> from, std::optional<JobState> to, std::string_view actor,
                              std::string_view detail);
// Secrets redacted, then cut to 2000 characters followed by "…".
std::string job_detail_sanitize(std::string_view text);

// Stored words read back: "stored job state X is unknown" and "stored
// failure category is unknown" for any other text.
inline constexpr char kStoredJobStateUnknown[] = "stored job state {} is unknown";
inline constexpr char kStoredFailureCategoryUnknown[] = "stored failure category is unknown";
using JobStateColumn = RowWord<job_state_parse, kStoredJobStateUnknown, job_state_display>;
using JobFailureCategoryColumn =
    RowWord<failure_category_parse, kStoredFailureCategoryUnknown, failure_category_text>;

// A load that must find the job: the store error NotFound otherwise.
Result<JobRecord> job_expect_found(std::optional<JobRecord> job);

}  // namespace qh
