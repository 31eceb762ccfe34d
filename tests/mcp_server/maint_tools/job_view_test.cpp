// How jobs are shown to MCP clients: the summary's derived members, the
// pull-request number, handoffs, checks, the job in full with its draft
// pull-request row and evidence, list pages, and the waiting record reader.

#include <gtest/gtest.h>

#include "core/hash.h"
#include "maintenance/job_store/job_outcome_json.h"
#include "mcp_server/maint_tools/engine_fixture.h"
#include "mcp_server/maint_tools/job_view.h"

namespace qh::test {
namespace {

using Json = nlohmann::json;

TEST(JobSummaryView, StateDerivedMembers) {
  struct Case {
    JobState state;
    bool terminal;
    bool needs_action;
    Json poll;
  };
  const Case cases[] = {
      {JobState::Queued, false, false, 15000},          {JobState::Running, false, false, 15000},
      {JobState::WaitingForProvider, false, true, nullptr}, {JobState::Blocked, false, true, nullptr},
      {JobState::Completed, true, false, nullptr},      {JobState::TimedOut, true, false, nullptr},
      {JobState::OpeningPr, false, false, 15000},
  };
  for (const auto& c : cases) {
    JobRecord job;
    job.state = c.state;
    const Json v = job_summary_view(job, std::nullopt);
    EXPECT_EQ(v["terminal"], c.terminal) << v["state"];
    EXPECT_EQ(v["needs_action"], c.needs_action) << v["state"];
    EXPECT_EQ(v["poll_after_ms"], c.poll) << v["state"];
  }
}

TEST(JobSummaryView, EvidenceErrorAndKeyOrder) {
  JobRecord job;
  job.job_id = "job-0123456789ab";
  job.evidence_ref = "maintenance-evidence/x";
  job.state = JobState::Failed;
  job.failure = JobFailure{std::nullopt, "boom", true, "retry"};
  const Json v = job_summary_view(job, std::string("req-1"));
  EXPECT_EQ(v["evidence"], Json::parse(R"({"digest": null, "kind": "partial", "verified": null})"));
  EXPECT_EQ(v["error"], Json::parse(R"({"code": "uncategorized", "correlation_id": "req-1", "message": "boom",
                                         "recommended_action": "retry", "retry_safe": true})"));
  EXPECT_TRUE(v.dump().starts_with(R"({"attempt_number":0,"cancellation":"not_requested","created_at_ms":0,)"
                                   R"("created_by":"","error":)"))
      << v.dump();
  job.evidence_sha256 = std::string(64, 'a');
  job.failure->category = FailureCategory::ChecksFailure;
  const Json w = job_summary_view(job, std::nullopt);
  EXPECT_EQ(w["evidence"]["kind"], "bundle");
  EXPECT_EQ(w["error"]["code"], "checks_failure");
  EXPECT_EQ(w["error"]["correlation_id"], nullptr);
}

TEST(JobSummaryView, PullRequestNumbers) {
  struct Case {
    std::string url;
    Json number;
  };
  const Case cases[] = {
      {"https://github.com/o/r/pull/42#discussion", 42}, {"https://github.com/o/r/pull/42/files", 42},
      {"https://github.com/o/r/pull/42?x=1", 42},       {"https://github.com/o/r/pull/+7", 7},
      {"https://github.com/o/r/pull/abc", nullptr},     {"https://github.com/o/r/issues/3", nullptr},
      {"https://github.com/o/r/pull/99999999999999999999", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pr_view_from_url(c.url), (Json{{"number", c.number}, {"url", c.url}})) << c.url;
  }
  EXPECT_EQ(pr_view_from_url(std::nullopt), nullptr);
}

TEST(JobSummaryView, HandoffsPairConsecutiveTurnsOfOneAttempt) {
  auto row = [](uint32_t attempt, uint32_t turn, std::string provider, AttemptOutcome outcome, int64_t at) {
    JobAttemptRow r;
    r.attempt_number = attempt;
    r.turn = turn;
    r.provider = std::move(provider);
    r.outcome = outcome;
    r.started_at_ms = at;
    return r;
  };
  EXPECT_EQ(job_handoff_views({row(1, 1, "claude", AttemptOutcome::Limited, 10),
                               row(1, 2, "codex", AttemptOutcome::Completed, 20),
                               row(2, 1, "codex", AttemptOutcome::Failed, 30)}),
            Json::parse(R"([{"at_ms": 20, "attempt_number": 1, "from_provider": "claude", "reason": "limited",
                             "to_provider": "codex"}])"));
  EXPECT_EQ(job_handoff_views({row(1, 1, "claude", AttemptOutcome::Limited, 10),
                               row(1, 2, "claude", AttemptOutcome::Completed, 20)}),
            Json::array());
  EXPECT_EQ(job_handoff_views({}), Json::array());
}

TEST(ProviderWaitReader, ObjectAndArrayForms) {
  const auto read = [](std::string_view text) { return provider_wait_from_json(Json::parse(text)); };
  for (const char* text : {R"({"limited_provider": "claude", "category": "usage_limit", "how_to_resume": "wait",
                                "max_handoffs_reached": false, "skipped": [], "extra": 1})",
                           R"(["claude", "usage_limit", null, "wait", false, []])"}) {
    auto r = read(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->limited_provider, "claude");
    EXPECT_EQ((*r)->category, "usage_limit");
    EXPECT_FALSE((*r)->resets_at_ms);
  }
  EXPECT_FALSE(read(R"(["claude", "usage_limit", null, "wait", false])").ok());
  EXPECT_FALSE(read(R"({"limited_provider": "claude"})").ok());
  auto none = read("null");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

class JobDetailViewTest : public EngineToolsTest {};

TEST_F(JobDetailViewTest, FullJobReadsAttemptsPullRequestRowAndEvidence) {
  const JobRecord created = create_job();
  const std::string id = created.job_id;
  sql("INSERT INTO job_prs VALUES (42, 'quillhart/issue-7', 'local', 'https://github.com/octo/app/pull/9', 'abc', '" +
      id + "', '" + id + "', 1, 2)");
  JobOutcome outcome;
  outcome.checks_passed = {"unit"};
  outcome.checks_failed = {"lint"};
  outcome.summary = "done";
  sql("UPDATE jobs SET outcome_json='" + *job_outcome_to_json(outcome) + "' WHERE job_id='" + id + "'");
  auto s = store();
  auto view = job_detail_view(s, job(id), std::nullopt, 262144);
  ASSERT_EQ(view.index(), 0u) << std::get<ControlError>(view).message;
  const Json& v = std::get<Json>(view);
  EXPECT_EQ(v["pr"], Json::parse(R"({"number": 9, "url": "https://github.com/octo/app/pull/9"})"));
  EXPECT_EQ(v["checks"], Json::parse(R"([{"duration_ms": null, "exit_code": null, "id": "unit", "passed": true},
                                          {"duration_ms": null, "exit_code": null, "id": "lint", "passed": false}])"));
  EXPECT_EQ(v["summary"], "done");
  EXPECT_EQ(v["branch"], "quillhart/issue-7");
  EXPECT_EQ(v["attempts"], Json::array());

  const std::string bundle = R"({"verified": true, "checks": [{"id": "e2e", "observation": {"exit_code": 1}}]})";
  tmp_.write("home/maintenance-evidence/" + id + "/evidence.json", bundle);
  sql("UPDATE jobs SET evidence_ref='maintenance-evidence/" + id + "', evidence_sha256='" + sha256_hex(bundle) +
      "' WHERE job_id='" + id + "'");
  auto with_evidence = job_detail_view(s, job(id), std::nullopt, 262144);
  const Json& e = std::get<Json>(with_evidence);
  EXPECT_EQ(e["evidence"], (Json{{"digest", sha256_hex(bundle)}, {"kind", "bundle"}, {"verified", true}}));
  EXPECT_EQ(e["checks"], Json::parse(R"([{"duration_ms": null, "exit_code": 1, "id": "e2e", "passed": false}])"));
}

TEST_F(JobDetailViewTest, ListPagesLimitsAndFilters) {
  EXPECT_EQ(answer(call("list_jobs", {{"state", "Running"}, {"limit", 0}})),
            Json::parse(R"({"jobs": [], "next_cursor": null})"));  // no store: the arguments are not looked at
  EXPECT_FALSE(std::filesystem::exists(home() / "maintenance-claims"));
  enroll();
  std::vector<std::string> ids;
  for (uint64_t issue = 1; issue <= 5; ++issue) ids.push_back(create_job("local", issue).job_id);
  create_job("acme", 9);
  struct Case {
    Json args;
    size_t count;
    bool more;
  };
  const Case cases[] = {
      {{{"limit", 0}}, 1, true},
      {{{"limit", 1000}}, 5, false},
      {{{"limit", "5"}}, 5, false},
      {{{"issue", 3}}, 1, false},
      {{{"repo", "OCTO/APP"}}, 5, false},
      {{{"repo", "other/repo"}}, 0, false},
      {{{"state", "queued"}, {"limit", 2}}, 2, true},
  };
  for (const auto& c : cases) {
    const Json page = answer(call("list_jobs", c.args));
    EXPECT_EQ(page["jobs"].size(), c.count) << c.args;
    EXPECT_EQ(!page["next_cursor"].is_null(), c.more) << c.args;
  }
  EXPECT_EQ(error_text(call("list_jobs", {{"state", "Running"}})),
            "invalid_params: state Running is not a job state");
  EXPECT_EQ(error_text(call("list_jobs", {{"cursor", "x:job-0123456789ab"}})).substr(0, 41),
            "internal: job store: Page cursor is inval");

  // Paged to the end, newest first, the caller's jobs only.
  std::vector<std::string> seen;
  Json args = {{"limit", 2}};
  for (;;) {
    const Json page = answer(call("list_jobs", args));
    for (const auto& j : page["jobs"]) seen.push_back(j["job_id"]);
    if (page["next_cursor"].is_null()) break;
    args["cursor"] = page["next_cursor"];
  }
  std::vector<std::string> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> expected = ids;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
}

}  // namespace
}  // namespace qh::test
