// The engine tools through `quillhart mcp`: maint_run_task on a repository
// enrolled with `quillhart maint enroll` and the stand-in gh starts the real
// `maint run`, whose job leaves `queued` on its own; the job tools and the
// read tools answer through `tools/call`.

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "maintenance/job_store/job_queries.h"
#include "maintenance/job_store/job_store_db.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "support/conversation_rows.h"
#include "support/gh_standin.h"
#include "support/mcp_stdio_server.h"
#include "support/run_binary.h"

namespace qh::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Fixture for both tests: a Sandbox that runs the binary, and a GhStandin built on the sandbox's
// home, whose answers must be registered before the binary calls gh.
class McpEngineToolsE2E : public ::testing::Test {
 protected:
  McpEngineToolsE2E() : gh_(sb_.home()) {}

  void enroll() {
    // Enrolment looks up the repository id through gh; this 4242 is what get_repository_status
    // later reports as repository_id.
    gh_.answer(gh_call("api repos/octo/app --jq .id").stdout_text("4242\n"));
    const auto r = sb_.run({"maint", "enroll", "--repo", "octo/app", "--reproduce",
                            R"(["python3","-m","pytest","tests/test_bug.py"])", "--allow-path", "src/",
                            "--allow-path", "tests/", "--regression-test", "tests/test_bug.py"});
    // A fatal ASSERT inside this void helper returns only from enroll, so the calling test keeps
    // running after a failed enrolment.
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Reads the job straight from the store under tenant "local", bypassing the MCP server; an empty
  // optional when the store cannot be opened or the lookup fails, so the polling below just tries
  // again.
  std::optional<JobRecord> job(const std::string& id) {
    auto store = job_store_open(sb_.data_home());
    if (!store.ok()) return std::nullopt;
    auto found = job_store_get_checked(*store, "local", id);
    return found.ok() ? *found : std::nullopt;
  }
  // lstat reports a symlink's own mode rather than its target's; masking with 07777 drops the
  // file-type bits, so 0600 or 0700 compares directly.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // sb_ must stay declared before gh_: members are built in declaration order, and gh_'s
  // constructor reads sb_.home().
  Sandbox sb_;
  GhStandin gh_;
};

TEST_F(McpEngineToolsE2E, RunTaskStartsMaintRunAndTheJobLeavesQueued) {
  enroll();
  gh_.answer(gh_call("issue view 7 --repo octo/app --json state,labels")
                 .stdout_text(R"({"state": "OPEN", "labels": [{"name": "maintenance"}]})"));
  McpStdioServer server(sb_, {"--scope", "read,write,execute"});
  // The structuredContent of this first call holds the new job and whether its runner process
  // started.
  const Json first = server.call("maint_run_task", {{"repo", "octo/app"}, {"issue", 7}, {"idempotency_key", "k1"}});
  ASSERT_FALSE(first.value("isError", false)) << first;
  const Json& content = first["structuredContent"];
  EXPECT_EQ(content["created"], true);
  EXPECT_EQ(content["runner"]["started"], true) << content;
  const std::string id = content["job"]["job_id"];
  EXPECT_EQ(content["job"]["repository"], "octo/app");
  const fs::path log = sb_.data_home() / "maintenance-runs" / (id + ".log");
  EXPECT_TRUE(fs::exists(log));
  // The run log is private to the user: 0600 for the file inside a 0700 directory.
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(log.parent_path()), 0700u);

  // The same idempotency_key k1 creates nothing new: created is false and the first call's job id
  // comes back.
  const Json second = server.call("maint_run_task", {{"repo", "octo/app"}, {"issue", 7}, {"idempotency_key", "k1"}});
  EXPECT_EQ(second["structuredContent"]["created"], false);
  EXPECT_EQ(second["structuredContent"]["job"]["job_id"], id);

  // The child (or, when it dies first, the reaper) moves the job on.
  EXPECT_TRUE(wait_until([&] { auto j = job(id); return j && j->state != JobState::Queued; },
                         std::chrono::seconds(60)));

  const Json got = server.call("get_job", {{"job_id", id}});
  EXPECT_EQ(got["structuredContent"]["job"]["job_id"], id);
  const Json events = server.call("get_job_events", {{"job_id", id}});
  EXPECT_GE(events["structuredContent"]["events"].size(), 2u);
  const Json listed = server.call("list_jobs", Json::object());
  // jobs[0] is this job, the only one created in this sandbox.
  EXPECT_EQ(listed["structuredContent"]["jobs"][0]["job_id"], id);
  // A well-formed id that was never created is answered as a tool error with a message naming the
  // id, not as a protocol failure.
  const Json unknown = server.call("get_job", {{"job_id", "job-0123456789ab"}});
  EXPECT_EQ(unknown["isError"], true);
  EXPECT_EQ(unknown["structuredContent"]["error"]["message"], "unknown job_id job-0123456789ab");
}

TEST_F(McpEngineToolsE2E, ReadToolsAnswer) {
  enroll();
  gh_.answer(gh_call("pr list --repo octo/app *")
                 .stdout_text(R"([{"number": 3, "title": "Fix", "url": "https://github.com/octo/app/pull/3",
                                   "headRefName": "quillhart/issue-7", "isDraft": true}])"));
  McpStdioServer server(sb_, {"--scope", "read,write,execute"});
  const Json prs = server.call("list_prs", Json::object());
  EXPECT_EQ(prs["structuredContent"]["prs"][0]["number"], 3) << prs;
  const Json status = server.call("get_repository_status", {{"repo", "octo/app"}});
  EXPECT_EQ(status["structuredContent"]["enrolled"], true) << status;
  EXPECT_EQ(status["structuredContent"]["repository_id"], 4242);
  EXPECT_EQ(status["structuredContent"]["open_quillhart_prs"], 1);
  const Json providers = server.call("list_providers", Json::object());
  EXPECT_EQ(providers["structuredContent"]["providers"].size(), 12u) << providers;
  const Json health = server.call("get_provider_health", {{"provider", "codex"}});
  EXPECT_EQ(health["structuredContent"]["provider"], "codex") << health;
  const Json evidence = server.call("get_evidence", {{"job_id", "job-0123456789ab"}});
  // An unknown job id for get_evidence gives the not_found error code.
  EXPECT_EQ(evidence["structuredContent"]["error"]["code"], "not_found") << evidence;
  // Serving the read tools must not create the maintenance-claims directory.
  EXPECT_FALSE(fs::exists(sb_.data_home() / "maintenance-claims"));
}

}  // namespace
}  // namespace qh::test
