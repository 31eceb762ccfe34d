// Every engine tool's answer, built from well-formed fixtures, passes the
// tool's output schema under an independent validator (Python's
// jsonschema). Fixtures that break the schemas as the tools are written
// (evidence checks whose id is not text, sparse gh items) are left out.

#include <gtest/gtest.h>

#include "core/hash.h"
#include "mcp_server/maint_tools/engine_fixture.h"
#include "process_group/bounded.h"

namespace qh::test {
namespace {

using Json = nlohmann::json;

// Checks each engine tool's answer against that tool's declared output schema using an outside
// checker. The test fixture prepares a repository, gh answers and a job, and each tool call
// records a case holding the tool name, its schema and its answer in `cases_`. At the end all the
// cases are written to one JSON file and handed to a Python script, which must exit 0 and report
// the exact number of answers it checked.
class EngineAnswerSchemas : public EngineToolsTest {
 protected:
  // Any error answer fails the test through `answer`. A tool without an output schema stops this
  // helper and adds no case.
  void add(std::string_view tool, const Json& args, const McpPrincipal& who) {
    const Json got = answer(call(tool, args, who));
    const McpToolDef* def = mcp_find_tool(tool);
    ASSERT_TRUE(def && def->output_schema) << tool;
    cases_.push_back({{"tool", tool}, {"schema", *def->output_schema}, {"answer", got}});
  }
  void add(std::string_view tool, const Json& args) { add(tool, args, principal()); }
  // Cases are kept in call order, so `cases_[0]` is always the first `maint_run_task` answer.
  Json cases_ = Json::array();
};

TEST_F(EngineAnswerSchemas, AnswersMatchTheirOutputSchemas) {
  enroll();
  standin_write("help", "--provider-order\n");
  gh_.answer(gh_call("issue view 7 *").stdout_text(R"({"state": "OPEN", "labels": [{"name": "maintenance"}]})"));
  gh_.answer(gh_call("pr list *").stdout_text(
      R"([{"number": 3, "title": "Fix", "url": "https://github.com/octo/app/pull/3", "headRefName": "quillhart/issue-7",
           "isDraft": true}])"));
  // Creates the job; every later case reads that job's id.
  add("maint_run_task", {{"repo", "octo/app"}, {"issue", 7}, {"idempotency_key", "k-1"}});
  const std::string id = cases_[0]["answer"]["job"]["job_id"];
  // Same idempotency key as before, so this records the shape of an answer that returns the
  // existing job.
  add("maint_run_task", {{"repo", "octo/app"}, {"issue", 7}, {"idempotency_key", "k-1"}});

  const std::string bundle =
      R"({"verified": true, "checks": [{"id": "unit", "observation": {"exit_code": 0, "duration_ms": 5}}]})";
  tmp_.write("home/maintenance-evidence/" + id + "/evidence.json", bundle);
  // Fills the optional job members (evidence reference and digest, PR URL, failure) so those
  // answers carry values instead of nulls.
  sql("UPDATE jobs SET evidence_ref='maintenance-evidence/" + id + "', evidence_sha256='" + sha256_hex(bundle) +
      "', pr_url='https://github.com/octo/app/pull/3', state='failed', failure_category='checks_failure', "
      "failure_detail='unit failed' WHERE job_id='" + id + "'");
  add("get_job", {{"job_id", id}});
  add("status", {{"job_id", id}});
  add("status", Json::object());
  add("list_jobs", {{"limit", 1}});
  add("get_job_events", {{"job_id", id}});
  add("get_evidence", {{"job_id", id}});
  add("retry_job", {{"job_id", id}});
  // Puts the job back to failed after the retry, so the handoff acts on a finished job.
  set_job(id, "failed", clock_now_ms());
  add("maint_handoff", {{"job_id", id}, {"to_provider", "codex"}});
  add("list_prs", Json::object());
  add("get_repository_status", {{"repo", "octo/app"}});
  add("get_repository_status", {{"repo", "nobody/here"}});
  add("list_providers", Json::object());
  add("list_providers", Json::object(), with_auth("acme"));
  add("get_provider_health", {{"provider", "codex"}});
  add("get_provider_health", {{"provider", "codex"}}, principal("acme"));
  // A separate queued job, so the cancellation does not touch the job the other cases used.
  const std::string other = create_job("local", 8).job_id;
  add("cancel_job", {{"job_id", other}});

  const auto file = tmp_.write("answers.json", cases_.dump());
  auto ran = run_bounded_command(
      {"/usr/bin/python3", std::string(fixtures_path()) + "/mcp/check_tool_answers.py", file.string()}, 60);
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  EXPECT_EQ(ran->exit_code(), 0) << ran->out_text() << ran->err_text();
  // Eighteen is the number of `add` calls above.
  EXPECT_EQ(ran->out_text(), "checked 18 answers\n");
}

}  // namespace
}  // namespace qh::test
