#include "maintenance/job_store/job_queries.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "maintenance/job_store/job_store_fixture.h"

namespace qh::test {
namespace {

using JobQueries = JobStoreTest;

std::vector<std::string> ids(const JobPage& page) {
  std::vector<std::string> out;
  for (const auto& j : page.jobs) out.push_back(j.job_id);
  return out;
}

TEST_F(JobQueries, GetCheckedTreatsAMalformedIdAsMissing) {
  const JobRecord job = create(1);
  EXPECT_TRUE((*job_store_get_checked(store(), "local", job.job_id)).has_value());
  EXPECT_FALSE((*job_store_get_checked(store(), "local", "JOB-0123456789abcdef")).has_value());
  EXPECT_FALSE((*job_store_get_checked(store(), "acme", job.job_id)).has_value());
  EXPECT_EQ(error_text(job_store_get_checked(store(), "Local", job.job_id)),
            "Tenant ID must be 1–64 lowercase letters, digits, dots, underscores or hyphens");
}

TEST_F(JobQueries, EventsPageByLimitAndAfter) {
  const JobRecord job = create(1);
  const JobLease l = lease(job);
  move_to(l, JobState::Running);  // 1 created + 1 note + 5 transitions
  EXPECT_EQ(events(job).size(), 7u);
  auto one = job_store_list_events(store(), "local", job.job_id, 0, 0);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
  auto after = job_store_list_events(store(), "local", job.job_id, 5, 100);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].seq, 6u);
  EXPECT_TRUE(job_store_list_events(store(), "local", job.job_id, 7, 100)->empty());
  EXPECT_EQ(error_text(job_store_list_events(store(), "local", job.job_id, 9223372036854775808ull, 1)),
            "value does not fit in SQLite");
  EXPECT_TRUE(failed_with<JobStoreError::NotFound>(
      job_store_list_events(store(), "local", "job-ffffffffffffffff", 0, 1)));
  EXPECT_TRUE(failed_with<JobStoreError::NotFound>(job_store_list_events(store(), "local", "nonsense", 0, 1)));
  exec("INSERT INTO job_events VALUES ('" + job.job_id + "', 8, 1, 'noted', NULL, NULL, 'x', '')");
  EXPECT_EQ(error_text(job_store_list_events(store(), "local", job.job_id, 7, 10)), "stored event kind is unknown");
}

TEST_F(JobQueries, EventListingStopsAtFiveHundred) {
  const JobRecord job = create(1);
  exec("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 700) "
       "INSERT INTO job_events SELECT '" + job.job_id + "', i, 1, 'note', NULL, NULL, 'x', '' FROM n");
  auto many = job_store_list_events(store(), "local", job.job_id, 0, 10000);
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->size(), 500u);
}

TEST_F(JobQueries, PagesVisitEveryJobOnceNewestFirst) {
  // Five jobs, three sharing one creation time: the id breaks the tie.
  std::vector<std::string> made;
  const int64_t times[] = {kT0, kT0 + 1, kT0 + 1, kT0 + 1, kT0 + 2};
  for (int i = 0; i < 5; ++i) made.push_back(create(request(static_cast<uint64_t>(i + 1)), times[i]).job_id);
  std::vector<std::string> expected = {made[4]};
  std::vector<std::string> tied = {made[1], made[2], made[3]};
  std::sort(tied.rbegin(), tied.rend());
  expected.insert(expected.end(), tied.begin(), tied.end());
  expected.push_back(made[0]);

  std::vector<std::string> walked;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    auto page = job_store_list_jobs_page(store(), "local", {}, JobPageRequest{cursor, 2});
    ASSERT_TRUE(page.ok()) << page.error().to_string();
    for (const auto& id : ids(*page)) walked.push_back(id);
    cursor = page->next_cursor;
    ++pages;
  } while (cursor);
  EXPECT_EQ(walked, expected);
  EXPECT_EQ(pages, 3);
  auto exact = job_store_list_jobs_page(store(), "local", {}, JobPageRequest{std::nullopt, 5});
  EXPECT_EQ(exact->jobs.size(), 5u);
  EXPECT_FALSE(exact->next_cursor.has_value());  // no page follows a full last page
}

TEST_F(JobQueries, FiltersAndCursorRules) {
  create(request(1, "a/x"));
  const JobRecord x2 = create(request(2, "a/x"));
  create(request(1, "a/y"));
  exec("UPDATE jobs SET state='failed' WHERE job_id='" + x2.job_id + "'");
  auto page = [&](JobListFilter f) { return job_store_list_jobs_page(store(), "local", f, JobPageRequest{{}, 10}); };
  EXPECT_EQ(page(JobListFilter{"a/x", {}, {}})->jobs.size(), 2u);
  EXPECT_EQ(page(JobListFilter{{}, 1, {}})->jobs.size(), 2u);
  EXPECT_EQ(page(JobListFilter{"a/x", 1, {}})->jobs.size(), 1u);
  EXPECT_EQ(ids(*page(JobListFilter{{}, {}, JobState::Failed})), std::vector<std::string>{x2.job_id});
  EXPECT_TRUE(page(JobListFilter{"a/y", {}, JobState::Failed})->jobs.empty());
  EXPECT_EQ(error_text(page(JobListFilter{{}, 9223372036854775808ull, {}})), "value does not fit in SQLite");

  for (uint64_t bad : {0ull, 101ull}) {
    EXPECT_EQ(error_text(job_store_list_jobs_page(store(), "local", {}, JobPageRequest{{}, bad})),
              "Page limit must be 1–100");
  }
  for (const char* bad : {"12", ":job-0123456789abcdef", "x:job-0123456789abcdef", "12:job-0123456789abcdeg",
                          "99999999999999999999:job-0123456789abcdef"}) {
    EXPECT_EQ(error_text(job_store_list_jobs_page(store(), "local", {}, JobPageRequest{std::string(bad), 1})),
              "Page cursor is invalid")
        << bad;
  }
  for (const char* good : {"12:job-0123456789abcdef", "-3:job-0123456789ab", "+3:job-0123456789ab"}) {
    EXPECT_TRUE(job_store_list_jobs_page(store(), "local", {}, JobPageRequest{std::string(good), 1}).ok()) << good;
  }
}

// Each filter the page can be given has an index that serves the page in its
// order, so a page reads at most its limit plus one row however large the
// store is; and recovery reads only rows that hold a lease.
TEST_F(JobQueries, EveryFilterIsServedByAnIndexInPageOrder) {
  const std::string cursor = " AND created_at_ms<=5 AND (created_at_ms<5 OR job_id<'job-1')";
  const std::pair<std::string, std::string> cases[] = {
      {"", "jobs_tenant_created"},
      {" AND state='failed'", "jobs_tenant_state_created"},
      {" AND repository='a/b'", "jobs_tenant_repository_created"},
      {" AND repository='a/b' AND state='failed'", "jobs_tenant_repository_state_created"},
      {" AND issue_number=3", "jobs_tenant_issue_created"},
      {" AND repository='a/b' AND issue_number=3", ""},
      {" AND issue_number=3 AND state='failed'", ""},
  };
  for (const auto& [filters, index] : cases) {
    for (const std::string& tail : {std::string(), cursor}) {
      const std::string sql = "EXPLAIN QUERY PLAN SELECT job_id FROM jobs WHERE tenant_id='local'" + filters + tail +
                              " ORDER BY created_at_ms DESC, job_id DESC LIMIT 11";
      auto stmt = Statement::prepare(db(), sql);
      ASSERT_TRUE(stmt.ok()) << sql;
      std::string plan;
      while (*stmt->step()) plan += stmt->column_text(3) + "\n";
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << plan;
      EXPECT_EQ(plan.find("SCAN jobs\n"), std::string::npos) << sql << "\n" << plan;
      if (!index.empty()) {
        EXPECT_NE(plan.find("INDEX " + index + " "), std::string::npos) << sql << "\n" << plan;
      }
    }
  }
  auto stmt = Statement::prepare(
      db(), "EXPLAIN QUERY PLAN SELECT tenant_id, job_id FROM jobs WHERE lease_owner IS NOT NULL AND "
            "lease_expires_at_ms < 5");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->step());
  EXPECT_NE(stmt->column_text(3).find("jobs_lease_expiry"), std::string::npos) << stmt->column_text(3);
}

TEST(JobStateText, NameAndParse) {
  EXPECT_EQ(job_state_name(JobState::TimedOut), nlohmann::json("timed_out"));
  EXPECT_EQ(job_state_parse("timed_out"), JobState::TimedOut);
  EXPECT_EQ(job_state_parse("Queued"), std::nullopt);
  EXPECT_EQ(job_state_parse("queued "), std::nullopt);
}

}  // namespace
}  // namespace qh::test
