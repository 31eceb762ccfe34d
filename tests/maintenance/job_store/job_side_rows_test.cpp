#include <gtest/gtest.h>

#include "maintenance/job_store/job_attempts.h"
#include "maintenance/job_store/job_evidence.h"
#include "maintenance/job_store/job_provider_order.h"
#include "maintenance/job_store/job_store_fixture.h"

namespace qh::test {
namespace {

class JobSideRows : public JobStoreTest {
 protected:
  void open_turn(const JobRecord& job, int attempt, int turn) {
    exec("INSERT INTO job_attempts (job_id, attempt_number, turn, provider, started_at_ms, outcome) VALUES ('" +
         job.job_id + "', " + std::to_string(attempt) + ", " + std::to_string(turn) + ", 'claude', 1, 'running')");
  }
};

TEST_F(JobSideRows, TurnClosesOnceUnderTheLease) {
  const JobRecord job = create(1);
  const JobLease l = lease(job);
  open_turn(job, 1, 2);
  open_turn(job, 1, 1);
  AttemptEnd end;
  end.outcome = AttemptOutcome::Limited;
  end.failure_category = FailureCategory::ProviderLimit;
  end.detail = "limit hit; key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789";
  end.cli_version = "1.2.3";
  end.resets_at_ms = kT0 + 60000;
  end.provider_outcome = "limited";
  ASSERT_TRUE(job_store_finish_attempt_turn(store(), l, 1, 1, end, kT0 + 7).ok());
  EXPECT_EQ(error_text(job_store_finish_attempt_turn(store(), l, 1, 1, end, kT0 + 8)),
            "The provider attempt was not open");
  EXPECT_EQ(error_text(job_store_finish_attempt_turn(store(), l, 3, 1, end, kT0)), "The provider attempt was not open");
  AttemptEnd running;
  running.outcome = AttemptOutcome::Running;
  EXPECT_EQ(error_text(job_store_finish_attempt_turn(store(), l, 1, 2, running, kT0)),
            "An ended attempt needs a final outcome");
  EXPECT_TRUE(failed_with<JobStoreError::LeaseLost>(
      job_store_finish_attempt_turn(store(), JobLease{"local", job.job_id, "other"}, 1, 2, end, kT0)));

  auto attempts = job_store_list_attempts(store(), "local", job.job_id);
  ASSERT_TRUE(attempts.ok()) << attempts.error().to_string();
  ASSERT_EQ(attempts->size(), 2u);
  const JobAttemptRow& closed = (*attempts)[0];
  EXPECT_EQ(closed.turn, 1u);
  EXPECT_EQ(closed.outcome, AttemptOutcome::Limited);
  EXPECT_EQ(closed.failure_category, FailureCategory::ProviderLimit);
  EXPECT_EQ(closed.finished_at_ms, kT0 + 7);
  EXPECT_EQ(closed.resets_at_ms, kT0 + 60000);
  EXPECT_EQ(closed.provider_outcome, "limited");
  EXPECT_EQ(closed.detail.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << closed.detail;
  EXPECT_EQ((*attempts)[1].outcome, AttemptOutcome::Running);
}

TEST_F(JobSideRows, AttemptListingRefusals) {
  const JobRecord job = create(1);
  EXPECT_TRUE(job_store_list_attempts(store(), "local", job.job_id)->empty());
  EXPECT_TRUE(failed_with<JobStoreError::NotFound>(job_store_list_attempts(store(), "acme", job.job_id)));
  open_turn(job, 1, 1);
  exec("UPDATE job_attempts SET outcome='paused'");
  EXPECT_EQ(error_text(job_store_list_attempts(store(), "local", job.job_id)), "stored attempt outcome is unknown");
  exec("UPDATE job_attempts SET outcome='failed', failure_category='weather'");
  EXPECT_EQ(error_text(job_store_list_attempts(store(), "local", job.job_id)), "stored failure category is unknown");
}

TEST_F(JobSideRows, ProviderOrderSavedReadAndCleared) {
  const JobRecord job = create(1);
  EXPECT_FALSE(job_store_get_provider_order(store(), job.job_id)->has_value());
  ASSERT_TRUE(job_store_set_provider_order(store(), job.job_id, std::vector<std::string>{"alpha", "beta"}, kT0).ok());
  EXPECT_EQ(scalar("SELECT providers FROM job_provider_orders"), "alpha,beta");
  EXPECT_EQ(**job_store_get_provider_order(store(), job.job_id), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(events(job).back().detail, "provider order set to alpha,beta");
  ASSERT_TRUE(job_store_set_provider_order(store(), job.job_id, std::vector<std::string>{"codex"}, kT0 + 1).ok());
  EXPECT_EQ(**job_store_get_provider_order(store(), job.job_id), std::vector<std::string>{"codex"});
  ASSERT_TRUE(job_store_set_provider_order(store(), job.job_id, std::nullopt, kT0).ok());
  ASSERT_TRUE(job_store_set_provider_order(store(), job.job_id, std::nullopt, kT0).ok());
  EXPECT_FALSE(job_store_get_provider_order(store(), job.job_id)->has_value());
  EXPECT_EQ(events(job).back().detail, "provider order cleared; the policy order applies");
  EXPECT_EQ(events(job).size(), 5u);

  const std::vector<std::vector<std::string>> refused = {
      {}, {"a", "b", "c", "d", "e", "f", "g", "h", "i"}, {""}, {"claude2"}, {"Claude"}, {std::string(33, 'a')}};
  for (const auto& names : refused) {
    EXPECT_EQ(error_text(job_store_set_provider_order(store(), job.job_id, names, kT0)),
              "A provider order is 1–8 lowercase provider names");
  }
  EXPECT_TRUE(failed_with<JobStoreError::NotFound>(
      job_store_set_provider_order(store(), "job-ffffffffffffffff", std::nullopt, kT0)));
}

TEST_F(JobSideRows, EvidenceRecordedUnderTheLease) {
  const JobRecord job = create(1);
  const JobLease l = lease(job);
  const std::string digest(64, 'd');
  EXPECT_EQ(error_text(job_store_record_evidence(store(), l, "x", std::string(64, 'D'), kT0)),
            "Evidence digest must be a lowercase SHA-256");
  EXPECT_EQ(error_text(job_store_record_evidence(store(), l, "../bundle", digest, kT0)),
            "Evidence ref must stay inside $QUILLHART_HOME");
  auto stored = job_store_record_evidence(store(), l, "maintenance-evidence/a-1/x", digest, kT0 + 3);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_EQ(stored->evidence_ref, "maintenance-evidence/a-1/x");
  EXPECT_EQ(stored->evidence_sha256, digest);
  EXPECT_EQ(stored->state, JobState::Queued);
  EXPECT_EQ(events(job).back().detail, "verified evidence stored at maintenance-evidence/a-1/x");
  EXPECT_TRUE(failed_with<JobStoreError::LeaseLost>(
      job_store_record_evidence(store(), JobLease{"local", job.job_id, "other"}, "x", digest, kT0)));
}

TEST_F(JobSideRows, PullRequestRowsBelongToTheirTenant) {
  const JobRecord job = create(1);
  exec("INSERT INTO job_prs VALUES (42, 'quillhart/issue-1', 'local', 'https://x/pull/3', 'abc', '" + job.job_id +
       "', '" + job.job_id + "', 1, 2)");
  EXPECT_FALSE(job_store_get_job_pr(store(), "local", job.job_id)->has_value());  // no branch, no URL yet
  exec("UPDATE jobs SET pr_url='https://x/pull/3'");
  EXPECT_FALSE(job_store_get_job_pr(store(), "local", job.job_id)->has_value());  // a URL but no branch
  exec("UPDATE jobs SET pr_url=NULL, branch='quillhart/issue-1'");
  auto without_url = job_store_get_job_pr(store(), "local", job.job_id);  // the branch's row is enough
  ASSERT_TRUE(without_url.ok() && without_url->has_value());
  EXPECT_EQ((*without_url)->url, "https://x/pull/3");
  exec("UPDATE jobs SET pr_url='https://x/pull/3'");
  auto pr = job_store_get_job_pr(store(), "local", job.job_id);
  ASSERT_TRUE(pr.ok() && pr->has_value());
  EXPECT_EQ((*pr)->url, "https://x/pull/3");
  EXPECT_EQ((*pr)->tenant_id, "local");
  EXPECT_EQ((*pr)->repository_id, 42u);
  exec("UPDATE job_prs SET tenant_id='acme'");
  EXPECT_FALSE(job_store_get_job_pr(store(), "local", job.job_id)->has_value());
  EXPECT_TRUE(job_store_find_pr(db(), 42, "quillhart/issue-1")->has_value());
  EXPECT_EQ(error_text(job_store_find_pr(db(), 9223372036854775808ull, "b")), "value does not fit in SQLite");
  EXPECT_EQ(error_text(job_pr_expect(std::nullopt)), "PR row vanished");
  EXPECT_TRUE(failed_with<JobStoreError::NotFound>(job_store_get_job_pr(store(), "local", "job-ffffffffffffffff")));
}

}  // namespace
}  // namespace qh::test
