#include "maintenance/job_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/writer.h"
#include "support/json_text.h"

namespace qh {
namespace {

std::string pretty(const nlohmann::json& v) { return json_to_string(v, JsonStyle::Pretty).value(); }

JobRecord queued_job() {
  JobRecord j;
  j.job_id = "job-0123456789abcdef";
  j.tenant_id = "local";
  j.owner = "dev";
  j.repository_id = 42;
  j.repository = "acme/widgets";
  j.issue_number = 7;
  j.created_at_ms = 1700000000000;
  j.updated_at_ms = 1700000000500;
  return j;
}

TEST(JobJson, QueuedJobPrintsEveryMemberSortedWithNulls) {
  EXPECT_EQ(pretty(job_to_json(queued_job())),
            R"({
  "attempt_number": 0,
  "base_sha": null,
  "branch": null,
  "cancel_requested_at_ms": null,
  "cancel_requested_by": null,
  "cancellation": "not_requested",
  "created_at_ms": 1700000000000,
  "current_provider": null,
  "deadline_ms": null,
  "evidence_ref": null,
  "evidence_sha256": null,
  "failure": null,
  "handoff_count": 0,
  "head_sha": null,
  "issue_number": 7,
  "issue_revision_digest": null,
  "job_id": "job-0123456789abcdef",
  "outcome": null,
  "owner": "dev",
  "policy_revision": null,
  "pr_url": null,
  "repository": "acme/widgets",
  "repository_id": 42,
  "state": "queued",
  "tenant_id": "local",
  "updated_at_ms": 1700000000500
})");
}

TEST(JobJson, OutcomeLeavesOutWaitingUnlessTheJobWaited) {
  JobRecord j = queued_job();
  j.state = JobState::Completed;
  j.outcome = JobOutcome{};
  j.outcome->handoffs = 2;
  j.outcome->handoff_occurred = true;
  auto out = test::compact_json(job_to_json(j)["outcome"]);
  EXPECT_EQ(out.find("waiting"), std::string::npos) << out;
  // handoff_occurred sorts before handoffs.
  EXPECT_LT(out.find("handoff_occurred"), out.find("\"handoffs\""));

  ProviderWait wait;
  wait.category = "usage_limit";
  wait.limited_provider = "claude";
  wait.skipped = {"codex"};
  j.outcome->waiting = wait;
  EXPECT_EQ(test::compact_json(job_to_json(j)["outcome"]["waiting"]),
            R"({"category":"usage_limit","how_to_resume":"","limited_provider":"claude",)"
            R"("max_handoffs_reached":false,"resets_at_ms":null,"skipped":["codex"]})");
}

TEST(JobJson, FailureCategoryMayBeAbsent) {
  JobRecord j = queued_job();
  j.state = JobState::Failed;
  j.failure = JobFailure{std::nullopt, "boom", true, "retry"};
  EXPECT_EQ(test::compact_json(job_to_json(j)["failure"]),
            R"({"action":"retry","category":null,"detail":"boom","retry_safe":true})");
  j.failure->category = FailureCategory::JobTimeout;
  EXPECT_EQ(job_to_json(j)["failure"]["category"], "job_timeout");
}

TEST(JobJson, NameTablesCoverEveryValue) {
  EXPECT_EQ(cli_job_state_name(JobState::WaitingForProvider), "waiting_for_provider");
  EXPECT_EQ(cli_job_state_name(JobState::Blocked), "blocked");
  EXPECT_EQ(failure_category_name(FailureCategory::Authentication), "authentication");
  EXPECT_EQ(failure_category_name(FailureCategory::ReproductionNotFailing), "reproduction_not_failing");
  EXPECT_TRUE(failure_category_name(std::nullopt).is_null());
}

TEST(JobJson, RunningAttemptAndMissingPullRequest) {
  JobAttemptRow a;
  a.attempt_number = 1;
  a.turn = 3;
  a.provider = "codex";
  a.started_at_ms = 5;
  EXPECT_EQ(test::compact_json(job_attempt_to_json({a})),
            R"([{"attempt_number":1,"cli_version":null,"detail":"","failure_category":null,)"
            R"("finished_at_ms":null,"outcome":"running","provider":"codex","provider_outcome":null,)"
            R"("resets_at_ms":null,"session_ref":null,"started_at_ms":5,"turn":3}])");
  EXPECT_TRUE(job_pr_to_json(std::nullopt).is_null());
  JobPrRow pr{9, "qh/fix", "local", "https://x/pr/1", "abc", "job-a", "job-b", 1, 2};
  EXPECT_EQ(test::compact_json(job_pr_to_json(pr)),
            R"({"branch":"qh/fix","created_at_ms":1,"first_job_id":"job-a","head_sha":"abc",)"
            R"("last_job_id":"job-b","repository_id":9,"updated_at_ms":2,"url":"https://x/pr/1"})");
}

TEST(JobJson, PutJobStateWritesNameOrNull) {
  nlohmann::json event = nlohmann::json::object();
  json_object_put_job_state(event, "from", JobState::Queued);
  json_object_put_job_state(event, "to", std::nullopt);
  EXPECT_EQ(test::compact_json(event), R"({"from":"queued","to":null})");
}

}  // namespace
}  // namespace qh
