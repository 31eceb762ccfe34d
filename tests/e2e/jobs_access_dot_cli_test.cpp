// maint, mcp, admin, do and memory through the real binary: refused lines
// end with status 2 before any handler runs, help shows the about texts and
// never the hidden options.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace qh::test {
namespace {

// Each entry pairs a command line with error text that refusal must produce. All are rejected with
// status 2 by the parser before any handler runs.
TEST(JobsAccessDotCliE2E, RefusedLinesExitTwoWithTheReason) {
  const std::vector<RefusedCommandLine> cases = {
      {{"do", "--brain", "gpt", "plan", "it"},
       "error: invalid value 'gpt' for '--brain <BRAIN>': unknown agent gpt; expected claude, codex, opencode, agy, "
       "pi, goose, copilot, muse, kilo, kimi, grok, hermes\n"},
      {{"do", "-x", "is", "broken"}, "error: unexpected argument '-x' found"},
      {{"maint", "run", "--repo", "o/r", "--label", "x", "--allow-user-checkout"},
       "error: the following required arguments were not provided:\n  --checkout <CHECKOUT>\n"},
      {{"maint", "enroll", "--provider", "opencode", "--print-template"}, "[possible values: claude, codex]"},
      {{"admin", "repo", "grant", "owner/repo"}, "error: the following required arguments were not provided:\n  "
                                                 "--tenant <TENANT>\n"},
      {{"admin", "--json"}, "error: a subcommand is required but one was not provided"},
      {{"mcp", "serve", "--client", "codex"}, "error: unexpected argument '--client' found"},
      {{"mcp", "receipts", "--limit", "ten"}, "error: invalid value 'ten' for '--limit <LIMIT>'"},
      {{"memory", "search"}, "error: the following required arguments were not provided:\n  <QUERY>...\n"},
  };
  expect_refused_lines(Sandbox(), cases);
}

TEST(JobsAccessDotCliE2E, HelpShowsAboutTextsAndHidesHiddenOptions) {
  Sandbox sb;
  // The hidden options are accepted (read before the help request)...
  auto mcp = sb.run({"mcp", "--broker", "x", "--chat", "y", "--help"});
  EXPECT_EQ(mcp.exit_code, 0) << mcp.err;
  EXPECT_EQ(mcp.out.rfind("Serve Quillhart as an MCP server on stdio (Claude Code, Codex, Grok Build, Hermes), or "
                          "manage its webhook and receipts\n",
                          0),
            0u)
      << mcp.out;
  // ...but never shown.
  EXPECT_EQ(mcp.out.find("--broker"), std::string::npos);
  EXPECT_EQ(mcp.out.find("--chat"), std::string::npos);
  // A visible option's placeholder is shown, so the help body is present while the hidden ones are
  // absent.
  EXPECT_NE(mcp.out.find("--scope <SCOPES>"), std::string::npos);

  struct JobsAccessDotCliCase {
    std::vector<std::string> args;
    int status;
    std::string start;
  };
  // Rows with status 2 name a command without its required subcommand, and help goes to standard
  // error. Rows with status 0 ask for help, and it goes to standard output.
  const std::vector<JobsAccessDotCliCase> cases = {
      {{"maint"}, 2, "Run a headless maintenance job from labeled issues through a draft pull request\n"},
      {{"admin", "--help"}, 0,
       "Manage remote MCP access: tenants, API keys, repository and provider grants, and the audit log\n"},
      {{"admin", "key"}, 2, "Create, list, revoke or rotate API keys for `quillhart mcp serve`\n"},
      {{"do", "-h"}, 0,
       "Give dot a task: it picks the project and agent, runs the agent in a worktree, verifies and reports in plain "
       "words\n"},
      {{"help", "memory"}, 0, "Show, open or search dot's memory (user facts, project facts, task log)\n"},
  };
  for (const auto& c : cases) {
    auto r = sb.run(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.args[0];
    // The help text is read from the stream chosen by the expected status, and the other stream
    // must stay empty.
    const std::string& text = c.status == 0 ? r.out : r.err;
    EXPECT_EQ((c.status == 0 ? r.err : r.out), "");
    EXPECT_EQ(text.rfind(c.start, 0), 0u) << text;
  }
}

}  // namespace
}  // namespace qh::test
