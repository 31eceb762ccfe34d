#include "maintenance/job_store/job_create.h"

#include <gtest/gtest.h>

#include "maintenance/job_store/job_store_fixture.h"
#include "maintenance/job_validate.h"

namespace qh::test {
namespace {

using JobCreate = JobStoreTest;

const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

std::string key(uint64_t issue, const std::string& digest, const std::string& policy = "v1") {
  return job_natural_key_format(42, issue, digest, policy);
}

TEST_F(JobCreate, NewJobIsQueuedWithOneCreatedEvent) {
  JobCreateRequest r = request(7);
  r.branch = "quillhart/issue-7";
  r.issue_revision_digest = kDigestA;
  auto made = job_store_create_job(store(), r, kT0);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_TRUE(made->created);
  const JobRecord& job = made->job;
  EXPECT_EQ(job.job_id.size(), 36u);
  EXPECT_TRUE(job_id_shape_ok(job.job_id));
  EXPECT_EQ(job.state, JobState::Queued);
  EXPECT_EQ(job.created_at_ms, kT0);
  EXPECT_EQ(job.updated_at_ms, kT0);
  EXPECT_EQ(job.attempt_number, 0u);
  EXPECT_EQ(job.branch, "quillhart/issue-7");
  EXPECT_EQ(job.issue_revision_digest, kDigestA);
  EXPECT_FALSE(job.lease_owner || job.failure || job.outcome || job.current_provider);
  const auto ev = events(job);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, JobEventKind::Created);
  EXPECT_EQ(ev[0].from_state, std::nullopt);
  EXPECT_EQ(ev[0].to_state, JobState::Queued);
  EXPECT_EQ(ev[0].actor, "local-operator");
  EXPECT_EQ(ev[0].detail, "owner/name issue #7");
  EXPECT_NE(create(8).job_id, job.job_id);
}

TEST_F(JobCreate, RequestsAreCheckedInOrderBeforeTheStoreIsTouched) {
  struct JobCreateCase {
    void (*change)(JobCreateRequest&);
    std::string error;
  };
  const JobCreateCase cases[] = {
      {[](JobCreateRequest& r) { r.tenant_id = "Local"; r.owner = ""; },
       "Tenant ID must be 1–64 lowercase letters, digits, dots, underscores or hyphens"},
      {[](JobCreateRequest& r) { r.owner = "two words"; r.repository = "x"; },
       "Owner must be 1–128 visible ASCII characters"},
      {[](JobCreateRequest& r) { r.repository = "a/b/c"; r.issue_number = 0; }, "Repository must be owner/name"},
      {[](JobCreateRequest& r) { r.issue_number = 0; }, "Issue number must be positive"},
      {[](JobCreateRequest& r) { r.repository_id = 9223372036854775808ull; }, "value does not fit in SQLite"},
      {[](JobCreateRequest& r) { r.issue_number = 9223372036854775808ull; }, "value does not fit in SQLite"},
      {[](JobCreateRequest& r) { r.natural_key = "1:2"; r.idempotency_key = ""; },
       "natural key must be repo_id:issue:revision_digest:policy_revision"},
      {[](JobCreateRequest& r) { r.idempotency_key = "with space"; },
       "Idempotency key must be 1–200 visible ASCII characters"},
  };
  for (const JobCreateCase& c : cases) {
    JobCreateRequest r = request(1);
    c.change(r);
    EXPECT_EQ(error_text(job_store_create_job(store(), r, kT0)), c.error);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), "0");
  JobCreateRequest edge = request(1);
  edge.repository_id = 0;
  edge.idempotency_key = std::string(200, 'k');
  EXPECT_TRUE(job_store_create_job(store(), edge, kT0).ok());
}

TEST_F(JobCreate, IdempotencyKeyHandsBackTheFirstJobOrConflicts) {
  JobCreateRequest r = request(3);
  r.idempotency_key = "req-1";
  const JobRecord first = create(r);
  JobCreateRequest again = r;
  again.owner = "someone-else";
  again.branch = "other";
  again.natural_key = key(3, kDigestB);
  auto repeated = job_store_create_job(store(), again, kT0 + 5);
  ASSERT_TRUE(repeated.ok());
  EXPECT_FALSE(repeated->created);
  EXPECT_EQ(repeated->job.job_id, first.job_id);
  EXPECT_EQ(repeated->job.owner, "local-operator");

  JobCreateRequest other_issue = r;
  other_issue.issue_number = 4;
  auto conflict = job_store_create_job(store(), other_issue, kT0);
  EXPECT_TRUE(failed_with<JobStoreError::IdempotencyConflict>(conflict));
  EXPECT_EQ(error_text(conflict),
            "the idempotency key is already used by job " + first.job_id + " for a different request");
  // Keys belong to a tenant: another tenant's same key makes its own job.
  JobCreateRequest acme = r;
  acme.tenant_id = "acme";
  auto theirs = job_store_create_job(store(), acme, kT0);
  ASSERT_TRUE(theirs.ok());
  EXPECT_TRUE(theirs->created);
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), "2");
}

TEST_F(JobCreate, NaturalKeyHandsBackItsJobInAnyStateAndRecordsTheKey) {
  JobCreateRequest r = request(5);
  r.natural_key = key(5, kDigestA);
  const JobRecord first = create(r);
  exec("UPDATE jobs SET state='completed' WHERE job_id='" + first.job_id + "'");
  JobCreateRequest again = r;
  again.idempotency_key = "late-key";
  auto same = job_store_create_job(store(), again, kT0);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->created);
  EXPECT_EQ(same->job.job_id, first.job_id);
  EXPECT_EQ(scalar("SELECT job_id FROM job_idempotency WHERE idempotency_key='late-key'"), first.job_id);
  EXPECT_EQ(events(first).size(), 1u);  // handing back writes no event
}

TEST_F(JobCreate, NewestActiveJobOfTheIssueIsReusedWhateverItsRevision) {
  JobCreateRequest r = request(9);
  r.natural_key = key(9, kDigestA);
  const JobRecord running = create(r, kT0);
  exec("UPDATE jobs SET state='running' WHERE job_id='" + running.job_id + "'");
  JobCreateRequest newer = request(9);
  newer.natural_key = key(9, kDigestB);
  auto reused = job_store_create_job(store(), newer, kT0 + 1);
  ASSERT_TRUE(reused.ok());
  EXPECT_FALSE(reused->created);
  EXPECT_EQ(reused->job.job_id, running.job_id);
  EXPECT_EQ(reused->job.natural_key, key(9, kDigestA));  // unchanged

  for (const char* resting : {"failed", "waiting_for_provider"}) {
    exec(std::string("UPDATE jobs SET state='") + resting + "' WHERE issue_number=9");
    auto fresh = job_store_create_job(store(), request(9), kT0 + 2);
    ASSERT_TRUE(fresh.ok());
    EXPECT_TRUE(fresh->created) << resting;
    exec("UPDATE jobs SET state='failed' WHERE issue_number=9");
  }
}

TEST_F(JobCreate, AdmissionBindsTheRevisionOnce) {
  const JobRecord job = create(11);
  auto bound = job_store_admit_issue_job(store(), job.job_id, 42, key(11, kDigestA), kT0 + 1);
  ASSERT_TRUE(bound.ok()) << bound.error().to_string();
  EXPECT_EQ(bound->natural_key, key(11, kDigestA));
  EXPECT_EQ(bound->issue_revision_digest, kDigestA);
  EXPECT_EQ(bound->policy_revision, "v1");
  EXPECT_EQ(bound->state, JobState::Queued);
  auto ev = events(job);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].kind, JobEventKind::Note);
  EXPECT_EQ(ev[1].actor, "local-operator");
  EXPECT_EQ(ev[1].detail, "bound to issue revision " + kDigestA);

  auto twice = job_store_admit_issue_job(store(), job.job_id, 42, key(11, kDigestA), kT0 + 2);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->updated_at_ms, bound->updated_at_ms);
  EXPECT_EQ(events(job).size(), 2u);

  auto changed = job_store_admit_issue_job(store(), job.job_id, 42, key(11, kDigestB, "v2"), kT0 + 3);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(events(job).back().detail,
            "the issue changed; now runs revision " + kDigestB + " (was " + kDigestA + ")");
}

TEST_F(JobCreate, AdmissionRefusals) {
  const JobRecord job = create(12);
  EXPECT_EQ(error_text(job_store_admit_issue_job(store(), job.job_id, 41, key(12, kDigestA), kT0)),
            "Natural key repository does not match");
  EXPECT_EQ(error_text(job_store_admit_issue_job(store(), job.job_id, 42, key(13, kDigestA), kT0)),
            "Natural key issue does not match the job");
  EXPECT_EQ(error_text(job_store_admit_issue_job(store(), job.job_id, 42, "x", kT0)),
            "natural key must be repo_id:issue:revision_digest:policy_revision");
  EXPECT_TRUE(failed_with<JobStoreError::NotFound>(
      job_store_admit_issue_job(store(), "job-ffffffffffffffff", 42, key(12, kDigestA), kT0)));

  // Another job already runs this revision.
  JobCreateRequest holder = request(12);
  holder.natural_key = key(12, kDigestB);
  exec("UPDATE jobs SET state='failed' WHERE job_id='" + job.job_id + "'");
  const JobRecord other = create(holder);
  exec("UPDATE jobs SET state='queued' WHERE job_id='" + job.job_id + "'");
  auto clash = job_store_admit_issue_job(store(), job.job_id, 42, key(12, kDigestB), kT0);
  EXPECT_TRUE(failed_with<JobStoreError::IdempotencyConflict>(clash));
  EXPECT_NE(error_text(clash).find(other.job_id), std::string::npos);

  // Only a queued job moves to a new revision; the old digest may be unknown.
  ASSERT_TRUE(job_store_admit_issue_job(store(), job.job_id, 42, key(12, kDigestA), kT0).ok());
  exec("UPDATE jobs SET state='running' WHERE job_id='" + job.job_id + "'");
  const size_t before = events(job).size();
  auto busy = job_store_admit_issue_job(store(), job.job_id, 42, key(12, std::string(64, 'c')), kT0);
  EXPECT_TRUE(failed_with<JobStoreError::NotActionable>(busy));
  EXPECT_EQ(error_text(busy), "the job is running");
  EXPECT_EQ(get(job).natural_key, key(12, kDigestA));
  EXPECT_EQ(events(job).size(), before);
  exec("UPDATE jobs SET state='queued', issue_revision_digest=NULL WHERE job_id='" + job.job_id + "'");
  ASSERT_TRUE(job_store_admit_issue_job(store(), job.job_id, 42, key(12, std::string(64, 'c')), kT0).ok());
  EXPECT_EQ(events(job).back().detail,
            "the issue changed; now runs revision " + std::string(64, 'c') + " (was unknown)");
}

}  // namespace
}  // namespace qh::test
