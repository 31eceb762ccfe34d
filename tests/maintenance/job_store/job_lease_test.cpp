#include "maintenance/job_store/job_lease.h"

#include <gtest/gtest.h>

#include "maintenance/job_store/job_store_fixture.h"

namespace qh::test {
namespace {

using JobLeases = JobStoreTest;

TEST_F(JobLeases, SameOwnerRenewsAnotherIsRefusedEvenAfterExpiry) {
  const JobRecord job = create(1);
  lease(job, "worker-1", kT0);
  EXPECT_EQ(get(job).lease_expires_at_ms, kT0 + 120000);
  lease(job, "worker-1", kT0 + 1000);
  EXPECT_EQ(get(job).lease_expires_at_ms, kT0 + 121000);
  const auto ev = events(job);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].detail, "process started");
  EXPECT_EQ(ev[2].actor, "worker-1");

  auto other = job_store_acquire_lease(store(), "local", job.job_id, "worker-2", kT0 + 10'000'000);
  EXPECT_TRUE(failed_with<JobStoreError::LeaseHeld>(other));
  EXPECT_EQ(error_text(other), "another process is running this job");
  ASSERT_TRUE(job_store_release_lease(db(), JobLease{"local", job.job_id, "worker-1"}).ok());
  EXPECT_TRUE(job_store_acquire_lease(store(), "local", job.job_id, "worker-2", kT0).ok());
}

TEST_F(JobLeases, AcquireRefusals) {
  const JobRecord job = create(1);
  EXPECT_EQ(error_text(job_store_acquire_lease(store(), "local", job.job_id, "two words", kT0)),
            "Owner must be 1–128 visible ASCII characters");
  EXPECT_TRUE(failed_with<JobStoreError::NotFound>(
      job_store_acquire_lease(store(), "local", "job-ffffffffffffffff", "w", kT0)));
  EXPECT_TRUE(failed_with<JobStoreError::NotFound>(job_store_acquire_lease(store(), "acme", job.job_id, "w", kT0)));
  for (const char* resting : {"blocked", "waiting_for_provider", "completed"}) {
    exec(std::string("UPDATE jobs SET state='") + resting + "', lease_owner='w' WHERE job_id='" + job.job_id + "'");
    auto refused = job_store_acquire_lease(store(), "local", job.job_id, "w", kT0);
    EXPECT_TRUE(failed_with<JobStoreError::NotActionable>(refused)) << resting;
    EXPECT_EQ(error_text(refused), std::string("the job is ") + resting);
  }
}

TEST_F(JobLeases, TransitionAppliesTheUpdateAndRecordsOneEvent) {
  const JobRecord job = create(1);
  const JobLease l = lease(job);
  move_to(l, JobState::Running, kT0);
  JobTransition u;
  u.current_provider = std::optional<std::string>("claude");
  u.branch = "quillhart/issue-1";
  u.base_sha = "base";
  u.head_sha = "head";
  u.deadline_ms = kT0 + 99;
  u.add_attempt = true;
  u.add_handoff = true;
  u.event_detail = "checks start";
  u.evidence = JobEvidence{"maintenance-evidence/x", std::string(64, 'e')};
  u.failure = failure_category_remediation(FailureCategory::ChecksFailure,
                                           "token ghp_abcdefghijklmnopqrstuvwxyz0123456789");
  JobOutcome o;
  o.summary = "so far";
  u.outcome = o;
  auto moved = job_store_transition_job(store(), l, JobState::Checking, u, kT0 + 5);
  ASSERT_TRUE(moved.ok()) << moved.error().to_string();
  EXPECT_EQ(moved->state, JobState::Checking);
  EXPECT_EQ(moved->current_provider, "claude");
  EXPECT_EQ(moved->branch, "quillhart/issue-1");
  EXPECT_EQ(moved->deadline_ms, kT0 + 99);
  EXPECT_EQ(moved->attempt_number, 1u);
  EXPECT_EQ(moved->handoff_count, 1u);
  EXPECT_EQ(moved->evidence_sha256, std::string(64, 'e'));
  EXPECT_EQ(moved->outcome->summary, "so far");
  EXPECT_EQ(moved->failure->detail.find("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_EQ(moved->lease_owner, "worker-1");  // not a resting state: the lease stays
  const auto ev = events(job);
  EXPECT_EQ(ev.back().kind, JobEventKind::Transition);
  EXPECT_EQ(ev.back().from_state, JobState::Running);
  EXPECT_EQ(ev.back().to_state, JobState::Checking);
  EXPECT_EQ(ev.back().detail, "checks start");

  JobTransition clear;
  clear.current_provider = std::optional<std::string>();
  clear.evidence = JobEvidence{"maintenance-evidence/y", std::nullopt};
  auto cleared = job_store_transition_job(store(), l, JobState::EvidenceGenerating, clear, kT0 + 6);
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->current_provider.has_value());
  EXPECT_FALSE(cleared->evidence_sha256.has_value());
  EXPECT_EQ(cleared->branch, "quillhart/issue-1");  // absent members leave the job as it is
  EXPECT_EQ(cleared->failure->category, FailureCategory::ChecksFailure);
}

TEST_F(JobLeases, RestingTargetGivesTheLeaseBack) {
  const JobRecord job = create(1);
  const JobLease l = lease(job);
  move_to(l, JobState::Running);
  JobTransition u;
  u.current_provider = std::optional<std::string>("codex");
  auto waiting = job_store_transition_job(store(), l, JobState::WaitingForProvider, u, kT0);
  ASSERT_TRUE(waiting.ok());
  EXPECT_FALSE(waiting->lease_owner || waiting->lease_expires_at_ms || waiting->current_provider);
  auto late = job_store_append_leased_event(store(), l, "still here", kT0);
  EXPECT_TRUE(failed_with<JobStoreError::LeaseLost>(late));
  EXPECT_EQ(error_text(late), "this process no longer holds the job");
}

TEST_F(JobLeases, RefusedTransitionChangesNothing) {
  const JobRecord job = create(1);
  const JobLease l = lease(job);
  const size_t before = events(job).size();
  const JobRecord stored = get(job);
  auto skip = job_store_transition_job(store(), l, JobState::Completed, JobTransition{}, kT0 + 9);
  EXPECT_TRUE(failed_with<JobStoreError::InvalidTransition>(skip));
  EXPECT_EQ(error_text(skip), "a job cannot move from queued to completed");
  for (const char* bad : {"../x", "/x", "./x", ""}) {
    JobTransition u;
    u.evidence = JobEvidence{bad, std::nullopt};
    u.branch = "changed";
    EXPECT_EQ(error_text(job_store_transition_job(store(), l, JobState::Admitted, u, kT0 + 9)),
              "Evidence ref must stay inside $QUILLHART_HOME")
        << bad;
  }
  EXPECT_EQ(events(job).size(), before);
  const JobRecord after = get(job);
  EXPECT_EQ(after.state, JobState::Queued);
  EXPECT_EQ(after.branch, stored.branch);
  EXPECT_EQ(after.updated_at_ms, stored.updated_at_ms);
  JobTransition ok;
  ok.evidence = JobEvidence{"a/./b", std::nullopt};
  EXPECT_TRUE(job_store_transition_job(store(), l, JobState::Admitted, ok, kT0).ok());
}

TEST_F(JobLeases, ReleaseOnlyByTheHolder) {
  const JobRecord job = create(1);
  lease(job, "worker-1");
  ASSERT_TRUE(job_store_release_lease(db(), JobLease{"local", job.job_id, "worker-2"}).ok());
  EXPECT_EQ(get(job).lease_owner, "worker-1");
  const size_t before = events(job).size();
  ASSERT_TRUE(job_store_release_lease(db(), JobLease{"local", job.job_id, "worker-1"}).ok());
  EXPECT_FALSE(get(job).lease_owner.has_value());
  EXPECT_FALSE(get(job).lease_expires_at_ms.has_value());
  EXPECT_EQ(events(job).size(), before);
}

TEST_F(JobLeases, LeasedNoteNeedsTheLease) {
  const JobRecord job = create(1);
  const JobLease l = lease(job);
  ASSERT_TRUE(job_store_append_leased_event(store(), l, "halfway", kT0).ok());
  EXPECT_EQ(events(job).back().detail, "halfway");
  EXPECT_EQ(events(job).back().actor, "worker-1");
  EXPECT_TRUE(failed_with<JobStoreError::LeaseLost>(
      job_store_append_leased_event(store(), JobLease{"local", job.job_id, "intruder"}, "x", kT0)));
  EXPECT_TRUE(failed_with<JobStoreError::NotFound>(
      job_store_append_leased_event(store(), JobLease{"local", "job-ffffffffffffffff", "w"}, "x", kT0)));
}

}  // namespace
}  // namespace qh::test
