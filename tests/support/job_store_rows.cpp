/*
 * Test helpers that write to a data home's job store through its own open and create calls, then
 * change rows or the schema directly with SQL. Each helper opens the store afresh and turns any
 * failed status into a runtime_error, so a refusal fails the calling test. add_job_row creates the
 * job first, which gives it an id and its default columns, and then overwrites the state, lease,
 * update time and failure category in one UPDATE keyed by that id.
 */
#include "support/job_store_rows.h"

#include <sqlite3.h>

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
  // The creation time is the row's update time, or 1 when that is 0 or less, so creation never
  // receives 0; the UPDATE below then stores updated_at_ms exactly as given, 0 included.
  auto made = job_store_create_job(store, r, row.updated_at_ms > 0 ? row.updated_at_ms : 1);
  if (!made.ok()) throw std::runtime_error(made.error().to_string());
  // created false means the store returned without making a new job, which the message reports as
  // an active job of the same issue; going on would edit that other job.
  if (!made->created) throw std::runtime_error("an active job of that issue exists already");
  auto stmt = Statement::prepare(store.conn(),
                                 "UPDATE jobs SET state=?1, lease_owner=?2, lease_expires_at_ms=?3, updated_at_ms=?4, "
                                 "failure_category=?5 WHERE job_id=?6");
  if (!stmt.ok()) throw std::runtime_error(stmt.error().to_string());
  // Parameters bind in ?1 to ?6 order, the new job's id last to match the WHERE clause.
  check(stmt->bind(row.state, row.lease_owner, row.lease_expires_at_ms, row.updated_at_ms, row.failure_category,
                   made->job.job_id));
  check(stmt->run());
  return made->job.job_id;
}

std::vector<UnreadableJobStore> unreadable_job_stores(const std::filesystem::path& store) {
  namespace fs = std::filesystem;
  // The first three cases share one message naming the store's full path.
  const std::string not_regular = store.string() + " is not a regular file";
  return {
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }, not_regular},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }, not_regular},
      {"a looping link", [](const fs::path& p) { fs::create_symlink(p, p); }, not_regular},
      {"a store without its job table",
       [](const fs::path& p) {
         // Opening creates an SQLite file at the path and only an unrelated table is added, so the
         // file is a database without the jobs table; sqlite3_close runs even when opening failed,
         // since SQLite can hand back a handle then, and closing nullptr does nothing.
         sqlite3* raw = nullptr;
         if (sqlite3_open(p.c_str(), &raw) == SQLITE_OK) {
           sqlite3_exec(raw, "CREATE TABLE maintenance_claims(x TEXT)", nullptr, nullptr, nullptr);
         }
         sqlite3_close(raw);
       },
       store.string() + " has no job table yet (a 0.7.0 store); run `quillhart maint status` once to migrate it"},
  };
}

void job_store_sql(const std::filesystem::path& data_home, const std::string& sql) {
  JobStore store = open_or_throw(data_home);
  check(sqlite_exec(store.conn(), sql));
}

}  // namespace qh::test
