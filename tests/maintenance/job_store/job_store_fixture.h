/*
 * Shared setup for the job store tests. JobStoreTest opens a store in a temp home before each test
 * body and keeps it for the helpers. The helpers report failures with EXPECT and return empty
 * values, so a test goes on to its own checks. They create jobs from one fixed repository, lease
 * them, walk them through the run states, and read them back through the store or as raw SQL.
 * error_text and failed_with let tests check a failed result's message or its store error variant.
 */
#pragma once
// A job store in a fresh data home for one test, and the small helpers the
// job store tests share: creating jobs, reading events and raw columns.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/job_store/job_create.h"
#include "maintenance/job_store/job_lease.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_queries.h"
#include "maintenance/job_store/job_rows.h"
#include "maintenance/job_store/job_store_db.h"
#include "store/statement.h"
#include "support/temp_dir.h"

namespace qh::test {

// Base time for the helpers; tests offset it, e.g. kT0 + i, to give jobs distinct times.
inline constexpr int64_t kT0 = 1'700'000'000'000;

// The claims half as an earlier release left it: no commit column, and no
// job half at all.
inline constexpr std::string_view kOldClaimsSchema = R"sql(
CREATE TABLE maintenance_claim_meta (id INTEGER PRIMARY KEY CHECK (id = 1),
  schema_version INTEGER NOT NULL CHECK (schema_version = 1));
INSERT INTO maintenance_claim_meta (id, schema_version) VALUES (1, 1);
CREATE TABLE maintenance_claims (repository_id INTEGER NOT NULL CHECK (repository_id > 0),
  issue_number INTEGER NOT NULL CHECK (issue_number > 0),
  admitted_issue_digest TEXT NOT NULL CHECK (length(admitted_issue_digest) = 64),
  policy_version TEXT NOT NULL CHECK (length(policy_version) BETWEEN 1 AND 80),
  worker_id TEXT NOT NULL CHECK (length(worker_id) BETWEEN 1 AND 80),
  claimed_at_ms INTEGER NOT NULL CHECK (claimed_at_ms > 0),
  PRIMARY KEY (repository_id, issue_number, admitted_issue_digest, policy_version));
)sql";

class JobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = job_store_open(home());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    // The store lives in an optional because a JobStore exists only once the open has succeeded.
    store_.emplace(std::move(*opened));
  }

  std::filesystem::path home() const { return tmp_.path() / "qh-home"; }
  std::filesystem::path db_path() const { return home() / "maintenance-claims" / "maintenance-claims.sqlite3"; }
  JobStore& store() { return *store_; }
  sqlite3* db() { return store_->conn(); }

  // repository_id is always 42, so requests that differ only in issue name different issues of one
  // repository.
  static JobCreateRequest request(uint64_t issue = 1, std::string repository = "owner/name") {
    JobCreateRequest r;
    r.tenant_id = "local";
    r.owner = "local-operator";
    r.repository = std::move(repository);
    r.repository_id = 42;
    r.issue_number = issue;
    return r;
  }

  JobRecord create(const JobCreateRequest& r, int64_t now = kT0) {
    auto made = job_store_create_job(store(), r, now);
    EXPECT_TRUE(made.ok()) << made.error().to_string();
    // A failed create returns an empty record, so later steps see empty ids rather than crashing.
    return made.ok() ? made->job : JobRecord{};
  }
  JobRecord create(uint64_t issue = 1, int64_t now = kT0) { return create(request(issue), now); }

  JobLease lease(const JobRecord& job, std::string owner = "worker-1", int64_t now = kT0) {
    auto taken = job_store_acquire_lease(store(), job.tenant_id, job.job_id, owner, now);
    EXPECT_TRUE(taken.ok()) << taken.error().to_string();
    return taken.ok() ? *taken : JobLease{};
  }

  // Moves a leased job along the way every run takes, up to and including
  // `last`.
  JobRecord move_to(const JobLease& l, JobState last, int64_t now = kT0) {
    // Transitions run in this order until last is reached; e.g. last = Claimed makes two, Admitted
    // then Claimed. A state not in the list walks all five.
    constexpr JobState kPath[] = {JobState::Admitted, JobState::Claimed,  JobState::Preparing,
                                  JobState::Reproducing, JobState::Running};
    JobRecord job;
    for (JobState s : kPath) {
      auto moved = job_store_transition_job(store(), l, s, JobTransition{}, now);
      EXPECT_TRUE(moved.ok()) << moved.error().to_string();
      // A failed step keeps the previous record, and the loop still tries the states after it.
      if (moved.ok()) job = *moved;
      if (s == last) break;
    }
    return job;
  }

  JobRecord get(const JobRecord& job) {
    // Reads through the raw connection, not the JobStore, and fails the test when the job is
    // absent.
    auto loaded = job_store_get_job(db(), job.tenant_id, job.job_id);
    EXPECT_TRUE(loaded.ok() && loaded->has_value());
    return loaded.ok() && loaded->has_value() ? **loaded : JobRecord{};
  }

  std::vector<JobEventRecord> events(const JobRecord& job) {
    auto listed = job_store_list_events(store(), job.tenant_id, job.job_id, 0, 500);
    EXPECT_TRUE(listed.ok()) << listed.error().to_string();
    return listed.ok() ? *listed : std::vector<JobEventRecord>{};
  }

  void exec(std::string_view sql) {
    Status done = sqlite_exec(db(), sql);
    // An ASSERT in a void helper only returns from exec; the calling test keeps running.
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }

  // One value of a one-row query, as text ("NULL" for NULL).
  std::string scalar(std::string_view sql) {
    auto stmt = Statement::prepare(db(), sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error().to_string();
    if (!stmt.ok()) return "";
    auto row = stmt->step();
    // The sentinels "", "<no row>" and "NULL" keep every outcome distinct from real values, so
    // counts compare as strings such as "1".
    if (!row.ok() || !*row) return "<no row>";
    return stmt->column_is_null(0) ? "NULL" : stmt->column_as_text(0);
  }

  TempDir tmp_;
  // Declared after tmp_, so the store is destroyed before the temp directory is.
  std::optional<JobStore> store_;
};

// The message of a failed result, or "<ok>".
template <typename R>
std::string error_text(const R& r) {
  // e.g. sql_positive_id(0, "Repository ID") gives "Repository ID must be positive".
  return r.ok() ? std::string("<ok>") : r.error().to_string();
}

// Whether the result failed with that store error variant.
template <typename V, typename R>
bool failed_with(const R& r) {
  if (r.ok()) return false;
  const JobStoreError* e = job_store_error_of(r.error());
  // A null from job_store_error_of gives false instead of a dereference.
  return e && std::holds_alternative<V>(e->value);
}

}  // namespace qh::test
