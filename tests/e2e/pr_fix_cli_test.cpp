// `quillhart pr fix` through the real binary: gh and the agents are
// stand-ins, the pull request's head is fetched through the ssh stand-in
// from a local bare repository.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "support/pr_fix_project.h"
#include "support/scoped_env.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A byte sequence spliced into the expected result lines and prompt text.
const std::string kPrFixCliDash = "\xE2\x80\x94";

json failed_check(const std::string& name, const std::string& workflow, const std::string& link) {
  json c{{"name", name}, {"bucket", "fail"}, {"link", link}};
  // A check without a workflow is shown in the prompt with "(check)" in its place, as the docs
  // check shows.
  if (!workflow.empty()) c["workflow"] = workflow;
  return c;
}

// Parses one JSON receipt per line. A missing ledger file yields an empty vector, because the
// stream fails and getline never succeeds.
std::vector<json> ledger(const fs::path& project) {
  std::vector<json> out;
  std::ifstream f(project / ".quillhart" / "ledger.jsonl");
  std::string line;
  while (std::getline(f, line)) out.push_back(json::parse(line));
  return out;
}

class PrFixCliTest : public ::testing::Test {
 protected:
  // Prepends "pr fix" to args and runs in the project directory. The long timeout covers the git
  // fetch and worktree creation.
  RunResult pr_fix(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    RunOptions o;
    o.args = {"pr", "fix"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    o.cwd = p_.project;
    o.timeout = std::chrono::milliseconds(120000);
    return sb_.run(o);
  }
  // The worktree and branch the result lines name.
  static std::pair<std::string, std::string> named(const std::string& out) {
    const auto lines = split_lines(out);
    EXPECT_GE(lines.size(), 3u) << out;
    if (lines.size() < 3) return {};
    const std::string_view first = lines[0];
    const size_t in = first.find(" in ");
    // The worktree is what follows " in " on the first line. The branch is the second line minus
    // its fixed prefix.
    return {std::string(first.substr(in + 4)), std::string(lines[1].substr(std::string_view("quillhart: branch ").size()))};
  }

  Sandbox sb_;
  PrFixProject p_{sb_};
};

TEST_F(PrFixCliTest, HandsTheFailedChecksToClaudeInAFreshWorktree) {
  const std::string head = p_.push_pull_request(7);
  json checks = json::array();
  checks.push_back(json{{"name", "lint"}, {"bucket", "pass"}, {"link", "https://github.com/x/job/1"}});
  checks.push_back(failed_check("unit", "CI", "https://github.com/Acme/Widget/actions/runs/5/job/101"));
  checks.push_back(failed_check("docs", "", "https://example.test/status"));
  // Failed checks are unit, docs and check-3 to check-25: 2 + 23 = 25. The run reports only 20 of
  // them: unit, docs and check-3 to check-20.
  for (int i = 3; i <= 25; ++i) checks.push_back(failed_check("check-" + std::to_string(i), "Nightly", ""));
  p_.answer_pull_request(7, "Parser fix", checks);
  std::string log;
  // Each log line is "log line N " plus 40 x's and a newline. For a three-digit N that is 9 + 3 +
  // 1 + 40 + 1 = 54 bytes.
  for (int i = 1; i <= 500; ++i) log += "log line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
  p_.gh.answer(gh_call("api repos/Acme/Widget/actions/jobs/101/logs").stdout_text(log));
  auto env = p_.install_agent("claude");
  // Secret-looking variables must be stripped from the agent's environment. KEEP_ME must still
  // reach it.
  env["GH_TOKEN"] = "gho_secretsecretsecret";
  env["QUILLHART_MCP_TOKEN"] = "mcp-secret";
  env["QUILLHART_API_KEY"] = "product-secret";
  env["KEEP_ME"] = "visible";

  ASSERT_FALSE(fs::exists(p_.project / ".quillhart"));
  // With umask 022, new folders would default to 0755, so the 0700 checks below show the program
  // sets these modes itself.
  ScopedUmask umask(022);
  const RunResult r = pr_fix({"7"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const auto [worktree, branch] = named(r.out);
  // The program's own folders in the project are private, as the ledger's
  // writer makes them; the worktree in them is git's checkout.
  EXPECT_EQ(file_mode(p_.project / ".quillhart"), 0700u);
  EXPECT_EQ(file_mode(p_.project / ".quillhart" / "pr-fix-worktrees"), 0700u);
  // The worktree's directory name is the suffix of the branch name.
  const std::string uuid = fs::path(worktree).filename().string();
  EXPECT_EQ(fs::path(worktree).parent_path(), p_.project / ".quillhart" / "pr-fix-worktrees");
  EXPECT_EQ(branch, "quillhart/pr-fix/7-" + uuid);
  EXPECT_EQ(r.out, "quillhart: claude ran on 20 failed check(s) in " + worktree + "\nquillhart: branch " + branch +
                       "\nquillhart: agent exited cleanly " + kPrFixCliDash + " review the worktree diff before pushing\n");
  EXPECT_EQ(r.err, "");
  // The worktree is checked out at the pull request's head commit, on the new branch.
  EXPECT_EQ(trim(sb_.git({"rev-parse", "HEAD"}, worktree)), head);
  EXPECT_EQ(trim(sb_.git({"rev-parse", "--abbrev-ref", "HEAD"}, worktree)), branch);

  const auto args = p_.agent_args();
  // Five fixed flags for the default agent, then the prompt as the sixth argument.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
            (std::vector<std::string>{"-p", "--output-format", "json", "--permission-mode", "dontAsk"}));
  const std::string& prompt = args[5];
  EXPECT_TRUE(prompt.starts_with("Fix the failing CI checks on PR #7 (Parser fix).\n")) << prompt;
  EXPECT_NE(prompt.find("\n\nFailed checks (20):\n"), std::string::npos);
  EXPECT_NE(prompt.find("\n- unit (CI)\n  Log tail:\n  ```\n"), std::string::npos);
  EXPECT_NE(prompt.find("\n- docs (check)\n  (log unavailable " + kPrFixCliDash + " inspect the check directly)\n"),
            std::string::npos);
  EXPECT_NE(prompt.find("- check-20 (Nightly)"), std::string::npos);
  // check-21 is the first check beyond the cap of 20.
  EXPECT_EQ(prompt.find("- check-21 "), std::string::npos);
  EXPECT_NE(prompt.find("  log line 500 "), std::string::npos);
  EXPECT_EQ(prompt.find("log line 420 "), std::string::npos);  // only the last 80 lines ...
  // ... and of them at most 4,096 bytes: 4096 / 54 bytes a line.
  EXPECT_EQ(prompt.find("log line 424 "), std::string::npos);
  // The last 80 lines are 421 to 500. Of those, 4096 bytes hold 75 whole 54-byte lines, 426 to
  // 500, so 424 is cut and 426 kept.
  EXPECT_NE(prompt.find("log line 426 "), std::string::npos);

  // The agent ran with the worktree as its working directory.
  EXPECT_EQ(p_.agent_cwd(), worktree);
  const std::string agent_env = p_.agent_env();
  EXPECT_NE(agent_env.find("KEEP_ME=visible"), std::string::npos);
  for (const char* secret : {"GH_TOKEN=", "QUILLHART_MCP_TOKEN=", "QUILLHART_API_KEY="}) {
    EXPECT_EQ(agent_env.find(secret), std::string::npos) << secret;
  }

  const auto receipts = ledger(p_.project);
  // One id, two receipts: "prepared" before the agent starts and "launched" after. That id differs
  // from the worktree's name.
  ASSERT_EQ(receipts.size(), 2u);
  const json& first = receipts[0];
  EXPECT_EQ(first["status"], json({{"state", "prepared"}}));
  EXPECT_EQ(first["kind"], "handoff");
  EXPECT_EQ(first["source_agent"], "github");
  EXPECT_EQ(first["source_session"], "pr-7");
  EXPECT_EQ(first["target_agent"], "claude");
  EXPECT_EQ(first["workspace"], p_.project.string());
  EXPECT_EQ(first["git_branch"], branch);
  EXPECT_EQ(first["handoff_path"], worktree);
  EXPECT_EQ(first["fidelity"], "full");
  EXPECT_EQ(first["note_present"], false);
  EXPECT_EQ(first["auto"], false);
  EXPECT_TRUE(first["git_head"].is_null());
  EXPECT_NE(first["id"], uuid);
  EXPECT_EQ(receipts[1]["id"], first["id"]);
  EXPECT_EQ(receipts[1]["status"], json({{"state", "launched"}}));

  // Nothing was pushed or commented: only reads went to GitHub.
  for (const auto& call : p_.gh.calls()) {
    // A call is allowed only if it is an api request for job logs, or a view or checks subcommand.
    EXPECT_TRUE(call.at(0) == "api" ? call.at(1).ends_with("/logs") : call.at(1) == "view" || call.at(1) == "checks")
        << call.at(0) << " " << call.at(1);
  }
}

TEST_F(PrFixCliTest, AgentFailureIsReportedNotFatal) {
  p_.push_pull_request(9);
  p_.answer_pull_request(9, "Bump", json::array({failed_check("build", "CI", "")}));
  // The agent exits 2, but the command still exits 0 and reports it on stdout.
  const RunResult r = pr_fix({"9", "--agent", "codex"}, p_.install_agent("codex", {{"STANDIN_RUN_EXIT", "2"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto [worktree, branch] = named(r.out);
  EXPECT_NE(r.out.find("quillhart: agent exited with code 2 " + kPrFixCliDash + " inspect " + worktree + "\n"),
            std::string::npos)
      << r.out;
  // The agent chosen with --agent gets its own leading flags.
  EXPECT_EQ(p_.agent_args().at(0), "--ask-for-approval");
  EXPECT_EQ(p_.agent_args().at(1), "never");
  const auto receipts = ledger(p_.project);
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0]["target_agent"], "codex");
  // The second receipt records the failure and its exit code.
  EXPECT_EQ(receipts[1]["status"], json({{"state", "failed"}, {"reason", "exit code 2"}}));
}

TEST_F(PrFixCliTest, CurrentBranchSelectsThePullRequest) {
  p_.push_pull_request(7);
  p_.answer_pull_request(7, "Parser fix", json::array({failed_check("build", "CI", "")}));
  sb_.git({"checkout", "-q", "-b", "feature/parser"}, p_.project);
  // With no number given, gh is asked which pull request belongs to the current branch.
  p_.gh.answer(gh_call("pr view feature/parser --repo Acme/Widget --json number").stdout_text("{\"number\":7}\n"));
  const auto env = p_.install_agent("claude");
  const RunResult r = pr_fix({}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("quillhart: branch quillhart/pr-fix/7-"), std::string::npos);

  // A detached HEAD has no branch to ask about; gh is not asked.
  const size_t calls = p_.gh.calls().size();
  // After detaching, the command must fail without any further gh call.
  sb_.git({"checkout", "-q", "--detach"}, p_.project);
  const RunResult detached = pr_fix({}, env);
  EXPECT_EQ(detached.exit_code, 1);
  EXPECT_EQ(detached.err, "quillhart: No pull request is open for the current branch\n");
  EXPECT_EQ(p_.gh.calls().size(), calls);
}

TEST_F(PrFixCliTest, HeadComesFromTheResolvedRemote) {
  // origin is a fork without the pull request's ref; upstream is GitHub.
  const fs::path fork = sb_.dir() / "fork.git";
  // The fork is an empty bare repository, so the pull request's ref can only be fetched from
  // upstream.
  sb_.git({"init", "-q", "--bare", fork.string()}, sb_.dir().path());
  sb_.git({"remote", "rename", "origin", "upstream"}, p_.project);
  sb_.git({"remote", "add", "origin", fork.string()}, p_.project);
  const std::string head = p_.push_pull_request(7);
  p_.answer_pull_request(7, "Parser fix", json::array({failed_check("build", "CI", "")}));
  const RunResult r = pr_fix({"7", "--remote", "upstream"}, p_.install_agent("claude"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto [worktree, branch] = named(r.out);
  // The head matches the commit pushed for the pull request, which proves it was fetched from
  // upstream.
  EXPECT_EQ(trim(sb_.git({"rev-parse", "HEAD"}, worktree)), head);
}

TEST_F(PrFixCliTest, Refusals) {
  p_.push_pull_request(7);
  const auto claude = p_.install_agent("claude");
  struct PrFixCliCase {
    std::string name;
    std::vector<std::string> args;
    std::function<void()> prepare;
    std::string err;
  };
  // The cases run in order, and each prepare step changes the shared gh answers before its run.
  // Every refusal must exit 1 with nothing on stdout.
  const std::vector<PrFixCliCase> cases = {
      {"another agent", {"7", "--agent", "opencode"}, [] {}, "quillhart: PR fix supports claude or codex\n"},
      {"no failed check", {"7"},
       [&] {
         p_.answer_pull_request(7, "Green", json::array({json{{"name", "ok"}, {"bucket", "pass"}}}));
       },
       "quillhart: Pull request #7 has no failed checks\n"},
      {"number zero given", {"0"}, [] {}, "quillhart: Choose a pull request\n"},
      {"number zero found", {},
       [&] {
         p_.gh.answer(gh_call("pr view * --repo Acme/Widget --json number").stdout_text("{\"number\":0}"));
       },
       "quillhart: Choose a pull request\n"},
  };
  for (const auto& c : cases) {
    c.prepare();
    const RunResult r = pr_fix(c.args, claude);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
  // No refusal got as far as writing a receipt.
  EXPECT_FALSE(fs::exists(p_.project / ".quillhart" / "ledger.jsonl"));
  // A missing agent is named.
  const RunResult missing = pr_fix({"7"}, {{"QUILLHART_CLAUDE_BIN", (sb_.dir() / "nothing").string()}, {"PATH", "/usr/bin:/bin"}});
  // The agent path points at nothing and PATH holds only system directories, so no agent can be
  // found.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "quillhart: claude is not installed\n");
}

TEST_F(PrFixCliTest, WorktreeStorageMustBeARealDirectory) {
  p_.push_pull_request(7);
  p_.answer_pull_request(7, "Parser fix", json::array({failed_check("build", "CI", "")}));
  const fs::path elsewhere = sb_.dir() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(p_.project / ".quillhart");
  // The storage directory is a symlink to another directory.
  fs::create_symlink(elsewhere, p_.project / ".quillhart" / "pr-fix-worktrees");
  const auto claude = p_.install_agent("claude");
  const RunResult linked = pr_fix({"7"}, claude);
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_EQ(linked.err, "quillhart: Worktree storage must be a real directory\n");
  // Replaces the link with a plain file at the same path, which must be refused the same way.
  fs::remove(p_.project / ".quillhart" / "pr-fix-worktrees");
  sb_.dir().write("work/project/.quillhart/pr-fix-worktrees", "a file");
  const RunResult file = pr_fix({"7"}, claude);
  EXPECT_EQ(file.err, "quillhart: Worktree storage must be a real directory\n");
  // Nothing was created through the symlink.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(PrFixCliTest, GhRefusesViewWithoutSelector) {
  // The stand-in behaves as gh does, so an empty selector could never work.
  RunOptions o;
  // Runs the gh fixture directly, with no binary in between.
  o.program = (fixtures_dir() / "bin" / "gh").string();
  o.args = {"pr", "view", "--repo", "Acme/Widget", "--json", "number"};
  o.env = sb_.env;
  // Without a selector, `pr view` with --repo fails with gh's message.
  const RunResult r = run_process(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "argument required when using the --repo flag\n");
}

}  // namespace
}  // namespace qh::test
