#include "automations/pr_fix.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "automations/pr_fix_prompt.h"
#include "core/text.h"
#include "support/pr_fix_project.h"
#include "support/scoped_env.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(PrFixPrompt, FailedChecksAndJobIds) {
  const json checks = json::array({
      json{{"name", "a"}, {"bucket", "fail"}, {"workflow", "CI"}, {"link", "https://x/job/12"}},
      json{{"bucket", "fail"}, {"workflow", 3}},
      json{{"name", "pass"}, {"bucket", "pass"}},
      "not an object",
      json{{"name", "b"}, {"bucket", "FAIL"}},
  });
  const auto failed = pr_fix_failed_checks(checks);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].workflow, "CI");
  EXPECT_EQ(failed[1].name, "check");
  EXPECT_EQ(failed[1].workflow, "");
  EXPECT_EQ(failed[1].link, "");
  EXPECT_TRUE(pr_fix_failed_checks(json{{"bucket", "fail"}}).empty());

  struct PrFixCase {
    std::string link;
    std::optional<uint64_t> id;
  };
  const std::vector<PrFixCase> cases = {
      {"https://github.com/a/b/actions/runs/1/job/4567?pr=2", 4567},
      {"https://x/job/12/job/13", 12},
      {"https://x/job/", std::nullopt},
      {"https://x/job/abc", std::nullopt},
      {"https://x/jobs/12", std::nullopt},
      {"https://x/job/18446744073709551616", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pr_fix_job_id(c.link), c.id) << c.link;
}

TEST(PrFixPrompt, LogTailKeepsTheLastLinesAndBytes) {
  EXPECT_EQ(pr_fix_log_tail("one\r\ntwo\r\nthree"), "one\ntwo\nthree");
  std::string many;
  for (int i = 1; i <= 100; ++i) many += std::to_string(i) + "\n";
  EXPECT_TRUE(pr_fix_log_tail(many).starts_with("21\n22\n"));
  EXPECT_TRUE(pr_fix_log_tail(many).ends_with("\n100"));
  // 80 lines of 60 three-byte characters: the last 4,096 bytes, from a
  // character boundary.
  std::string wide;
  for (int i = 0; i < 80; ++i) {
    for (int c = 0; c < 60; ++c) wide += "\xE2\x82\xAC";
    wide += "\n";
  }
  const std::string tail = pr_fix_log_tail(wide);
  EXPECT_LE(tail.size(), 4096u);
  EXPECT_GE(tail.size(), 4094u);
  EXPECT_TRUE(is_valid_utf8(tail));
  // Secrets in a log never reach the prompt.
  EXPECT_EQ(pr_fix_log_tail("token ghp_abcdefghijklmnopqrstuvwxyz0123456789").find("ghp_abcdef"), std::string::npos);
}

TEST(PrFixPrompt, PromptLayoutAndCut) {
  std::vector<FailedCheck> checks(2);
  checks[0] = {"unit", "CI", "l", std::string("boom\r\nfailed")};
  checks[1] = {"lint", "", "", std::string("  \n ")};
  const std::string prompt = pr_fix_prompt(4, json{{"title", "Tidy"}}, checks);
  EXPECT_EQ(prompt,
            "Fix the failing CI checks on PR #4 (Tidy).\nThis is an isolated Git worktree checked out at the PR's head "
            "commit. Make the minimal changes needed to turn these checks green and commit them. Do not modify CI "
            "configuration or the checks themselves to mask a failure.\n\nFailed checks (2):\n"
            "\n- unit (CI)\n  Log tail:\n  ```\n  boom\n  failed\n  ```\n"
            "\n- lint (check)\n  (log unavailable \xE2\x80\x94 inspect the check directly)\n");
  EXPECT_TRUE(pr_fix_prompt(4, json{{"title", 5}}, {}).starts_with("Fix the failing CI checks on PR #4 ()."));

  std::vector<FailedCheck> big(20);
  for (auto& c : big) c = {"c", "w", "", std::string(4000, 'z')};
  const std::string cut = pr_fix_prompt(4, json::object(), big);
  EXPECT_EQ(cut.size(), 24576u + std::string_view(" \xE2\x80\xA6[truncated]").size());
  EXPECT_TRUE(cut.ends_with(" \xE2\x80\xA6[truncated]"));
}

// The whole command in this process, with a short agent limit.
TEST(PrFix, AgentTimeOutStopsItsGroupAndFailsTheReceipt) {
  test::Sandbox sb;
  test::PrFixProject p(sb);
  p.push_pull_request(3);
  p.answer_pull_request(3, "Slow", json::array({json{{"name", "build"}, {"bucket", "fail"}}}));
  const auto agent = p.install_agent("claude", {{"STANDIN_RUN_SLEEP", "60"},
                                                {"STANDIN_RUN_PID_FILE", (sb.dir() / "agent.pid").string()}});
  test::ScopedEnv home("HOME", sb.home().string());
  test::ScopedEnv path("PATH", sb.env.at("PATH"));
  test::ScopedEnv bin(agent.begin()->first, agent.begin()->second);
  test::ScopedEnv nosystem("GIT_CONFIG_NOSYSTEM", "1");

  std::ostringstream out, err;
  CommandContext ctx{out, err, p.project, sb.data_home(), true, {}};
  PrFixArgs args;
  args.number = 3;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_command_pr(args, ctx, 1s).ok()) << err.str();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);
  const std::string worktree = out.str().substr(out.str().find(" in ") + 4, out.str().find('\n') - out.str().find(" in ") - 4);
  EXPECT_NE(out.str().find("quillhart: agent run stopped (timedOut) \xE2\x80\x94 inspect " + worktree + "\n"),
            std::string::npos)
      << out.str();
  const pid_t pid = std::stoi(test::read_all(sb.dir() / "agent.pid"));
  EXPECT_NE(::kill(pid, 0), 0);  // the group was killed with the run

  std::ifstream ledger(p.project / ".quillhart" / "ledger.jsonl");
  std::string line, last;
  while (std::getline(ledger, line)) last = line;
  EXPECT_EQ(json::parse(last)["status"], json({{"state", "failed"}, {"reason", "timedOut"}}));
}

TEST(PrFix, LedgerFailureIsReportedAndTheIdStillReturned) {
  test::TempDir dir;
  fs::create_directories(dir.path() / ".quillhart");
  fs::create_directories(dir.path() / ".quillhart" / "ledger.jsonl");  // a directory where the file belongs
  std::ostringstream err;
  const std::string id =
      record_pr_fix_ledger_entry(dir.path(), AgentKind::Codex, 5, dir.path() / "wt", "quillhart/pr-fix/5-x", "p", err);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(err.str().starts_with("quillhart: could not record pr-fix ledger entry: ")) << err.str();
}

}  // namespace
}  // namespace qh
