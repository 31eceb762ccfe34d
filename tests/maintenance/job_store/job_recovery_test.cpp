#include "maintenance/job_store/job_recovery.h"

#include <gtest/gtest.h>

#include "maintenance/job_store/maintenance_claims.h"
#include "maintenance/job_store/job_attempts.h"
#include "maintenance/job_store/job_store_fixture.h"

namespace qh::test {
namespace {

class JobRecovery : public JobStoreTest {
 protected:
  void set(const JobRecord& job, const std::string& assignment) {
    exec("UPDATE jobs SET " + assignment + " WHERE job_id='" + job.job_id + "'");
  }
};

const std::string kDigest(64, 'a');

TEST_F(JobRecovery, CancellingAnUnheldJobCancelsItAtOnce) {
  const JobRecord job = create(1);
  set(job, "handoff_count=2, pr_url='https://x/pull/1', evidence_ref='e/x'");
  auto cancelled = job_store_cancel_job(store(), "local", job.job_id, "local-operator", kT0 + 5);
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().to_string();
  EXPECT_EQ(cancelled->state, JobState::Cancelled);
  EXPECT_EQ(cancelled->cancellation, Cancellation::Cancelled);
  EXPECT_EQ(cancelled->cancel_requested_at_ms, kT0 + 5);
  EXPECT_EQ(cancelled->cancel_requested_by, "local-operator");
  const JobOutcome& o = *cancelled->outcome;
  EXPECT_EQ(o.summary, "cancelled by local-operator while queued");
  EXPECT_FALSE(o.succeeded);
  EXPECT_EQ(o.handoffs, 2u);
  EXPECT_TRUE(o.handoff_occurred);
  EXPECT_TRUE(o.pr_created);
  EXPECT_EQ(o.evidence_ref, "e/x");
  const auto ev = events(job);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].kind, JobEventKind::Transition);
  EXPECT_EQ(ev[1].to_state, JobState::Cancelled);
  EXPECT_EQ(ev[1].detail, "cancelled before any process picked it up again");
}

TEST_F(JobRecovery, CancellingALiveLeaseLeavesARequest) {
  const JobRecord job = create(1);
  const JobLease l = lease(job, "worker-1", kT0);
  move_to(l, JobState::Running, kT0);
  auto requested = job_store_cancel_job(store(), "local", job.job_id, "first", kT0 + 10);
  ASSERT_TRUE(requested.ok());
  EXPECT_EQ(requested->state, JobState::Running);
  EXPECT_EQ(requested->cancellation, Cancellation::Requested);
  EXPECT_EQ(requested->lease_owner, "worker-1");
  auto again = job_store_cancel_job(store(), "local", job.job_id, "second", kT0 + 20);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->cancel_requested_at_ms, kT0 + 10);  // the first request stays
  EXPECT_EQ(again->cancel_requested_by, "first");
  auto ev = events(job);
  EXPECT_EQ(ev.back().kind, JobEventKind::CancelRequested);
  EXPECT_EQ(ev.back().from_state, JobState::Running);
  EXPECT_EQ(ev.back().to_state, std::nullopt);
  EXPECT_EQ(ev.back().actor, "second");
  EXPECT_EQ(ev.back().detail, "the running process stops at its next checkpoint");
  EXPECT_EQ(ev[ev.size() - 2].kind, JobEventKind::CancelRequested);
  // Once the lease has expired, the same call cancels at once.
  auto now = job_store_cancel_job(store(), "local", job.job_id, "third", kT0 + 120001);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->state, JobState::Cancelled);
  EXPECT_FALSE(now->lease_owner.has_value());
  EXPECT_EQ(now->outcome->summary, "cancelled by third while running");
}

TEST_F(JobRecovery, CancelLeavesFinishedJobsAlone) {
  for (const char* state : {"completed", "failed", "cancelled", "timed_out"}) {
    const JobRecord job = create(1);
    set(job, std::string("state='") + state + "'");
    auto same = job_store_cancel_job(store(), "local", job.job_id, "local-operator", kT0);
    ASSERT_TRUE(same.ok());
    EXPECT_FALSE(same->cancel_requested_at_ms.has_value()) << state;
    EXPECT_EQ(events(job).size(), 1u) << state;
  }
  for (const char* state : {"blocked", "waiting_for_provider"}) {
    const JobRecord job = create(2);
    set(job, std::string("state='") + state + "'");
    EXPECT_EQ(job_store_cancel_job(store(), "local", job.job_id, "local-operator", kT0)->state, JobState::Cancelled);
  }
  EXPECT_EQ(error_text(job_store_cancel_job(store(), "local", "job-ffffffffffffffff", "two words", kT0)),
            "Owner must be 1–128 visible ASCII characters");
  EXPECT_TRUE(failed_with<JobStoreError::NotFound>(
      job_store_cancel_job(store(), "local", "job-ffffffffffffffff", "local-operator", kT0)));
}

TEST_F(JobRecovery, RetryQueuesAStoppedJobKeepingItsWork) {
  JobCreateRequest r = request(1);
  r.natural_key = job_natural_key_format(42, 1, kDigest, "v1");
  const JobRecord job = create(r);
  const MaintenanceClaimKey key{42, 1, kDigest, "v1"};
  ASSERT_TRUE(maintenance_claim_insert(db(), key, "w", kT0).ok());
  ASSERT_TRUE(maintenance_attempt_begin(db(), key, "w", "v1", std::string(40, '1'), std::string(64, 'e')).ok());
  set(job,
      "state='failed', failure_category='network', failure_detail='x', attempt_number=4, branch='b', "
      "pr_url='u', evidence_ref='e', deadline_ms=9, cancel_requested_at_ms=3, cancel_requested_by='me', "
      "current_provider='claude', outcome_json='{\"succeeded\":false,\"summary\":\"s\",\"providers\":[],"
      "\"handoff_occurred\":false,\"handoffs\":0,\"checks_passed\":[],\"checks_failed\":[],\"pr_created\":false}'");
  auto retried = job_store_retry_job(store(), "local", job.job_id, "local-operator", kT0 + 1);
  ASSERT_TRUE(retried.ok()) << retried.error().to_string();
  EXPECT_EQ(retried->state, JobState::Queued);
  EXPECT_FALSE(retried->failure || retried->outcome || retried->deadline_ms || retried->cancel_requested_at_ms ||
               retried->cancel_requested_by || retried->current_provider || retried->lease_owner);
  EXPECT_EQ(retried->attempt_number, 4u);
  EXPECT_EQ(retried->branch, "b");
  EXPECT_EQ(retried->pr_url, "u");
  EXPECT_EQ(retried->evidence_ref, "e");
  EXPECT_EQ(events(job).back().kind, JobEventKind::Retry);
  EXPECT_EQ(events(job).back().from_state, JobState::Failed);
  EXPECT_EQ(events(job).back().detail, "retry requested; closed 1 unknown claim attempt(s) as failed");
  EXPECT_EQ((*maintenance_attempts_list(db(), key))[0].result, MaintenanceAttemptResult::Failed);

  set(job, "state='failed'");
  ASSERT_TRUE(job_store_retry_job(store(), "local", job.job_id, "local-operator", kT0 + 2).ok());
  EXPECT_EQ(events(job).back().detail, "retry requested");
}

TEST_F(JobRecovery, RetryRefusals) {
  const JobRecord job = create(1);
  auto queued = job_store_retry_job(store(), "local", job.job_id, "local-operator", kT0);
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(events(job).size(), 1u);
  set(job, "state='running'");
  auto running = job_store_retry_job(store(), "local", job.job_id, "local-operator", kT0);
  EXPECT_TRUE(failed_with<JobStoreError::Running>(running));
  set(job, "state='failed', attempt_number=5");
  auto spent = job_store_retry_job(store(), "local", job.job_id, "local-operator", kT0);
  EXPECT_TRUE(failed_with<JobStoreError::RetryLimit>(spent));
  EXPECT_EQ(error_text(spent), "the job already used its 5 attempts");
  set(job, "state='completed', attempt_number=0");
  EXPECT_EQ(job_store_retry_job(store(), "local", job.job_id, "local-operator", kT0)->state, JobState::Completed);
  set(job, "state='failed', natural_key='broken'");
  EXPECT_EQ(error_text(job_store_retry_job(store(), "local", job.job_id, "local-operator", kT0)),
            "natural key must be repo_id:issue:revision_digest:policy_revision");
  EXPECT_EQ(get(job).state, JobState::Failed);
  EXPECT_EQ(error_text(job_store_retry_job(store(), "-x", job.job_id, "local-operator", kT0)),
            "Tenant ID must be 1–64 lowercase letters, digits, dots, underscores or hyphens");
}

TEST_F(JobRecovery, ExpiredLeasesBlockActiveJobsOnly) {
  JobCreateRequest r = request(1);
  r.natural_key = job_natural_key_format(42, 1, kDigest, "v1");
  const JobRecord running = create(r);
  const JobLease l = lease(running, "worker-1", kT0);
  move_to(l, JobState::Running, kT0);
  exec("INSERT INTO job_attempts (job_id, attempt_number, turn, provider, started_at_ms, outcome) VALUES ('" +
       running.job_id + "', 1, 1, 'claude', 1, 'running')");
  const MaintenanceClaimKey key{42, 1, kDigest, "v1"};
  ASSERT_TRUE(maintenance_claim_insert(db(), key, "w", kT0).ok());
  ASSERT_TRUE(maintenance_attempt_begin(db(), key, "w", "v1", std::string(40, '1'), std::string(64, 'e')).ok());

  const JobRecord resting = create(2);
  set(resting, "state='waiting_for_provider', lease_owner='gone', lease_expires_at_ms=" + std::to_string(kT0));
  const JobRecord later = create(3);
  set(later, "lease_owner='alive', lease_expires_at_ms=" + std::to_string(kT0 + 120000 + 1));
  const JobRecord no_expiry = create(4);
  set(no_expiry, "lease_owner='odd'");

  const int64_t t = kT0 + 120000 + 1;  // the running job's lease expired at t - 1
  auto blocked = job_store_expire_leases(store(), t);
  ASSERT_TRUE(blocked.ok()) << blocked.error().to_string();
  EXPECT_EQ(*blocked, std::vector<std::string>{running.job_id});

  const JobRecord stuck = get(running);
  EXPECT_EQ(stuck.state, JobState::Blocked);
  EXPECT_FALSE(stuck.lease_owner.has_value());
  EXPECT_EQ(stuck.failure->category, FailureCategory::Interrupted);
  EXPECT_EQ(stuck.failure->detail, "the process running this job stopped while running; retry with `quillhart "
                                   "maint retry " + running.job_id + "`");
  const auto ev = events(running);
  EXPECT_EQ(ev.back().kind, JobEventKind::Recovered);
  EXPECT_EQ(ev.back().actor, "quillhart");
  EXPECT_EQ(ev.back().from_state, JobState::Running);
  auto attempts = job_store_list_attempts(store(), "local", running.job_id);
  EXPECT_EQ((*attempts)[0].outcome, AttemptOutcome::Interrupted);
  EXPECT_EQ((*attempts)[0].finished_at_ms, t);
  EXPECT_EQ((*attempts)[0].failure_category, FailureCategory::Interrupted);
  EXPECT_EQ((*maintenance_attempts_list(db(), key))[0].result, MaintenanceAttemptResult::Failed);

  EXPECT_FALSE(get(resting).lease_owner.has_value());  // only the lease goes
  EXPECT_EQ(get(resting).state, JobState::WaitingForProvider);
  EXPECT_EQ(events(resting).size(), 1u);
  EXPECT_EQ(get(later).lease_owner, "alive");  // expires exactly at t: not stale
  EXPECT_EQ(get(no_expiry).lease_owner, "odd");

  // The former holder can no longer write.
  EXPECT_TRUE(failed_with<JobStoreError::LeaseLost>(
      job_store_transition_job(store(), l, JobState::Checking, JobTransition{}, t)));
  auto nothing = job_store_expire_leases(store(), t);
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());
}

TEST_F(JobRecovery, RecoveryIsAllOrNothing) {
  const JobRecord a = create(1);
  const JobRecord b = create(2);
  set(a, "lease_owner='w', lease_expires_at_ms=1");
  set(b, "lease_owner='w', lease_expires_at_ms=1, natural_key='not a key'");
  EXPECT_EQ(error_text(job_store_expire_leases(store(), kT0)),
            "natural key must be repo_id:issue:revision_digest:policy_revision");
  EXPECT_EQ(get(a).state, JobState::Queued);
  EXPECT_EQ(get(a).lease_owner, "w");
}

}  // namespace
}  // namespace qh::test
