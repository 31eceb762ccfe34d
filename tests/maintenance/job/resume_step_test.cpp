// A claim whose last attempt already succeeded: the run publishes what an
// earlier run verified, after checking that it is still intact, or blocks
// the job with a detail that says what to do.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/text.h"
#include "maintenance/job/driver_fixture.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

class ResumeTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    admit();
    // The earlier run: a verified fix on the job branch, its evidence on disk.
    sb_.git({"checkout", "-q", "-b", "quillhart/issue-7"}, repo_);
    write_file(repo_ / "src" / "app.txt", "fixed\n");
    sb_.git({"commit", "-qam", "fix"}, repo_);
    head_ = git_head();
    reference_ = "maintenance-evidence/" + job_.job_id + "/attempt-1";
    fs::create_directories(home() / reference_);
    write_file(home() / reference_ / "evidence.json", "{\"verified\":true}\n");
    write_file(home() / reference_ / "pr-body.md", "body\n");
    MaintenanceClaimKey key{42, 7, contract_.issue.revision_digest, "r1"};
    ASSERT_TRUE(maintenance_claim_insert(db(), key, job_.job_id, kT0).ok());
    auto attempt = maintenance_attempt_begin(db(), key, job_.job_id, "r1", base_, pending_evidence_digest());
    ASSERT_TRUE(attempt.ok());
    ASSERT_TRUE(maintenance_attempt_set_result(db(), key, job_.job_id, attempt->attempt_number,
                                               MaintenanceAttemptResult::Succeeded)
                    .ok());
    record(reference_, sha256_hex("{\"verified\":true}\n"));
  }

  void record(const std::string& reference, const std::string& digest) {
    exec(fmt::format("UPDATE jobs SET branch='quillhart/issue-7', head_sha='{}', evidence_ref='{}', "
                     "evidence_sha256='{}'",
                     head_, reference, digest));
  }

  void expect_blocked(const std::string& step, const std::string& detail, FailureCategory category) {
    const JobRunResult r = drive_ok();
    EXPECT_EQ(r.job.state, JobState::Blocked);
    ASSERT_TRUE(r.job.failure.has_value());
    EXPECT_EQ(r.job.failure->category, category);
    EXPECT_EQ(r.job.failure->detail, detail);
    ASSERT_TRUE(r.job.outcome.has_value());
    EXPECT_EQ(r.job.outcome->failed_step, step);
    EXPECT_EQ(publish_.publish_calls, 0);
  }

  std::string head_;
  std::string reference_;
};

TEST_F(ResumeTest, PublishesTheVerifiedHead) {
  const JobRunResult r = drive_ok();
  EXPECT_EQ(r.job.state, JobState::Completed);
  EXPECT_EQ(publish_.published_head, head_);
  EXPECT_EQ(publish_.evidence_calls, 0);
  EXPECT_EQ(states(), (std::vector<std::string>{"admitted", "claimed", "opening_pr", "completed"}));
  EXPECT_EQ(step_lines(r.steps).back(), "attempt pass verified fix found; resuming the draft PR");
  EXPECT_TRUE(attempts().empty());
}

TEST_F(ResumeTest, ARecordedPullRequestNeverTouchesGit) {
  exec("UPDATE jobs SET pr_url='https://github.com/octo/app/pull/3'");
  fs::rename(repo_ / ".git", repo_ / "git-moved-away");
  const JobRunResult r = drive_ok();
  EXPECT_EQ(r.job.state, JobState::Completed);
  EXPECT_EQ(publish_.publish_calls, 0);
  const auto steps = step_lines(r.steps);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1], "attempt pass the draft PR is already recorded");
  EXPECT_EQ(steps[2], "draft-pr pass https://github.com/octo/app/pull/3");
  EXPECT_EQ(r.job.outcome->summary, "draft PR https://github.com/octo/app/pull/3 with verified evidence");
}

TEST_F(ResumeTest, OneChangedByteOfTheEvidenceBlocksTheJob) {
  write_file(home() / reference_ / "evidence.json", "{\"verified\":false}\n");
  expect_blocked("evidence",
                 display_path(home() / reference_ / "evidence.json") +
                     " is missing or no longer matches its recorded digest; edit the issue to start a new job",
                 FailureCategory::EvidenceFailure);
}

TEST_F(ResumeTest, AMissingPullRequestBodyBlocksTheJob) {
  fs::remove(home() / reference_ / "pr-body.md");
  expect_blocked("evidence",
                 display_path(home() / reference_ / "pr-body.md") +
                     " is missing or no longer matches its recorded digest; edit the issue to start a new job",
                 FailureCategory::EvidenceFailure);
}

TEST_F(ResumeTest, AReferenceThatClimbsOutCountsAsMissing) {
  record("maintenance-evidence/../maintenance-evidence/" + job_.job_id + "/attempt-1",
         sha256_hex("{\"verified\":true}\n"));
  expect_blocked("attempt",
                 "the fix was verified but its evidence is not recorded on the job; edit the issue to start a new job",
                 FailureCategory::EvidenceFailure);
}

TEST_F(ResumeTest, ABranchMovedByHandBlocksTheJob) {
  sb_.git({"commit", "-q", "--allow-empty", "-m", "more"}, repo_);
  expect_blocked("draft-pr",
                 "the local branch quillhart/issue-7 no longer points at the verified head " + head_ +
                     "; edit the issue to start a new job",
                 FailureCategory::GitOperation);
}

}  // namespace
}  // namespace qh::test
