/*
 * Answers the read requests of the job store. Every entry validates the tenant id first. Job ids
 * of the wrong shape are reported as missing jobs rather than as errors. Event listing first
 * confirms that the job belongs to the tenant, then reads events by sequence number. Job listing
 * pages by keyset: a cursor made of a creation time and a job id marks the last row returned. The
 * page query is assembled from only the filters given, and it fetches one row past the limit to
 * learn whether another page follows.
 */
#include "maintenance/job_store/job_queries.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_rows.h"
#include "maintenance/job_validate.h"
#include "logging/logging.h"
#include "store/row_fields.h"

namespace qh {

namespace {

// The position just after the last job of the previous page, in newest-first order.
struct Cursor {
  int64_t created_at_ms = 0;
  std::string job_id;
};

// Splits at the first colon. For example, "12345:j1" gives time 12345 and id "j1", provided the id
// passes job_id_shape_ok. A missing colon, a non-decimal time and a badly shaped id all give the
// same error.
Result<Cursor> parse_cursor(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return error_page_cursor_invalid();
  const std::string_view id = text.substr(colon + 1);
  const std::optional<int64_t> created = parse_i64_decimal(text.substr(0, colon));
  if (!job_id_shape_ok(id) || !created) return error_page_cursor_invalid();
  return Cursor{*created, std::string(id)};
}

constexpr char kUnknownKind[] = "stored event kind is unknown";

// A stored kind word that job_event_kind_parse does not recognise fails the read with
// kUnknownKind. The state columns decode through JobStateColumn.
constexpr RowField<JobEventRecord> kEventColumns[] = {
    row_field<&JobEventRecord::seq>("seq"),
    row_field<&JobEventRecord::at_ms>("at_ms"),
    row_field<RowWord<job_event_kind_parse, kUnknownKind>, &JobEventRecord::kind>("kind"),
    row_field<JobStateColumn, &JobEventRecord::from_state>("from_state"),
    row_field<JobStateColumn, &JobEventRecord::to_state>("to_state"),
    row_field<&JobEventRecord::actor>("actor"),
    row_field<&JobEventRecord::detail>("detail"),
};

// The page statement holds a condition only for each filter given, so that
// the index made for exactly those filters serves it in page order; the
// cursor bounds the index range rather than filtering rows after reading them.
struct PageQuery {
  std::string sql;
  std::vector<SqlValue> binds;
};

// issue_number arrives already converted to int64 by the caller, which checks its range. It is
// bound only when the filter has an issue.
PageQuery compose_page_query(std::string_view tenant_id, const JobListFilter& filter,
                             const std::optional<Cursor>& cursor, int64_t issue_number, uint64_t limit) {
  PageQuery q;
  q.sql = fmt::format("SELECT {} FROM jobs WHERE tenant_id=?", job_columns());
  q.binds.emplace_back(std::string(tenant_id));
  if (filter.repository) {
    q.sql += " AND repository=?";
    q.binds.emplace_back(*filter.repository);
  }
  if (filter.issue_number) {
    q.sql += " AND issue_number=?";
    q.binds.emplace_back(issue_number);
  }
  if (filter.state) {
    q.sql += " AND state=?";
    q.binds.emplace_back(std::string(job_state_display(*filter.state)));
  }
  if (cursor) {
    // Keeps the rows strictly after the cursor in (created_at_ms DESC, job_id DESC) order. For
    // example, with cursor 500:"b", a row at 500 with id "a" passes, 500 with "b" and 501 with any
    // id are excluded, and 499 with any id passes. The `<=` bound lets the index range stop at the
    // cursor.
    q.sql += " AND created_at_ms<=? AND (created_at_ms<? OR job_id<?)";
    q.binds.emplace_back(cursor->created_at_ms);
    q.binds.emplace_back(cursor->created_at_ms);
    q.binds.emplace_back(cursor->job_id);
  }
  q.sql += " ORDER BY created_at_ms DESC, job_id DESC LIMIT ?";
  // One row beyond the limit signals a further page. The limit is at most 100 by then, so adding
  // one cannot overflow.
  q.binds.emplace_back(static_cast<int64_t>(limit + 1));
  return q;
}

}  // namespace

AppError error_page_cursor_invalid() { return AppError("Page cursor is invalid"); }

nlohmann::json job_state_name(JobState state) { return std::string(job_state_display(state)); }

Result<std::optional<JobRecord>> job_store_get_checked(JobStore& store, std::string_view tenant_id,
                                                       std::string_view job_id) {
  QH_TRY_STATUS(validate_tenant_id(tenant_id));
  // A malformed id is only logged at debug level and answered like a missing job, so callers
  // cannot tell the two apart.
  if (!job_id_shape_ok(job_id)) {
    log_record(LogLevel::Debug, fmt::format("job store: \"{}\" is not a job id; reported as no such job", job_id));
    return std::optional<JobRecord>();
  }
  return job_store_get_job(store.conn(), tenant_id, job_id);
}

Result<std::vector<JobEventRecord>> job_store_list_events(JobStore& store, std::string_view tenant_id,
                                                          std::string_view job_id, uint64_t after, uint64_t limit) {
  // An unknown job is an error here, not an empty event list.
  QH_TRY_ASSIGN(loaded, job_store_get_checked(store, tenant_id, job_id));
  QH_TRY_STATUS(job_expect_found(std::move(loaded)));
  // For example, a limit of 0 becomes 1, and 1000 becomes 500.
  const uint64_t effective = limit == 0 ? 1 : std::min(limit, kJobEventsMaxLimit);
  // The after value is bound as int64, so it goes through sql_int64's checked conversion first.
  QH_TRY_ASSIGN(after_seq, sql_int64(after));
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.conn(),
                                         row_select(kEventColumns, "FROM job_events WHERE job_id=?1 AND seq>?2 "
                                                                  "ORDER BY seq LIMIT ?3")));
  QH_TRY_STATUS(stmt.bind(job_id, after_seq, static_cast<int64_t>(effective)));
  return row_read_all(stmt, kEventColumns);
}

Result<JobPage> job_store_list_jobs_page(JobStore& store, std::string_view tenant_id, const JobListFilter& filter,
                                         const JobPageRequest& page) {
  QH_TRY_STATUS(validate_tenant_id(tenant_id));
  // Unlike the event limit, an out-of-range page limit is refused rather than clamped. For
  // example, 0 and 101 both fail.
  if (page.limit < 1 || page.limit > kJobPageMaxLimit) {
    return AppError(fmt::format("Page limit must be 1–{}", kJobPageMaxLimit));
  }
  std::optional<Cursor> cursor;
  if (page.cursor) {
    QH_TRY_ASSIGN(parsed, parse_cursor(*page.cursor));
    cursor = std::move(parsed);
  }
  int64_t issue_number = 0;
  if (filter.issue_number) {
    QH_TRY_ASSIGN(issue, sql_int64(*filter.issue_number));
    issue_number = issue;
  }
  const PageQuery q = compose_page_query(tenant_id, filter, cursor, issue_number, page.limit);
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.conn(), q.sql));
  // Placeholders are positional, so binds are numbered from 1 in the order compose_page_query
  // added them.
  for (size_t i = 0; i < q.binds.size(); ++i) QH_TRY_STATUS(stmt.bind_value(static_cast<int>(i + 1), q.binds[i]));
  QH_TRY_ASSIGN(jobs, row_collect(stmt, job_row_decode));
  JobPage result;
  // For example, with limit 20 and 21 rows read, the rows are cut to 20 and the cursor is taken
  // from the 20th. With exactly 20 rows, no cursor is set.
  if (jobs.size() > page.limit) {
    jobs.resize(page.limit);
    result.next_cursor = fmt::format("{}:{}", jobs.back().created_at_ms, jobs.back().job_id);
  }
  result.jobs = std::move(jobs);
  return result;
}

}  // namespace qh
