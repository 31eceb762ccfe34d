#include "support/job_store_rows.h"

#include <stdexcept>

#include "maintenance/job_store/job_create.h"
#include "maintenance/job_store/job_store_db.h"
#include "store/statement.h"

namespace qh::test {

namespace {

JobStore open_or_throw(const std::filesystem::path& data_home) {
  auto store = job_store_open(data_home);
  if (!store.ok()) throw std::runtime_error(store.error().to_string());
  return std::move(*store);
}

void check(const Status& s) {
  if (!s.ok()) throw std::runtime_error(s.error().to_string());
}

}  // namespace

std::string add_job_row(const std::filesystem::path& data_home, const JobRow& row) {
  JobStore store = open_or_throw(data_home);
  JobCreateRequest r;
  r.tenant_id = "local";
  r.owner = "local-operator";
  r.repository = row.repository;
  r.repository_id = 42;
  r.issue_number = row.issue;
  auto made = job_store_create_job(store, r, row.updated_at_ms > 0 ? row.updated_at_ms : 1);
  if (!made.ok()) throw std::runtime_error(made.error().to_string());
  if (!made->created) throw std::runtime_error("an active job of that issue exists already");
  auto stmt = Statement::prepare(store.conn(),
                                 "UPDATE jobs SET state=?1, lease_owner=?2, lease_expires_at_ms=?3, updated_at_ms=?4, "
                                 "failure_category=?5 WHERE job_id=?6");
  if (!stmt.ok()) throw std::runtime_error(stmt.error().to_string());
  check(stmt->bind(row.state, row.lease_owner, row.lease_expires_at_ms, row.updated_at_ms, row.failure_category,
                   made->job.job_id));
  check(stmt->run());
  return made->job.job_id;
}

void job_store_sql(const std::filesystem::path& data_home, const std::string& sql) {
  JobStore store = open_or_throw(data_home);
  check(sqlite_exec(store.conn(), sql));
}

}  // namespace qh::test
