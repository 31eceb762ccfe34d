/*
 * Checks how the command-line decoder handles `pr fix` in three tests. Accepted word lists must
 * decode to the expected PrFixArgs record, refused lists must produce their exact usage message,
 * and the help pages must match fixed text. Each table test loops over local cases, so every
 * failing case is reported instead of the first one stopping the test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "command_line.h"

namespace qh::test {
namespace {

TEST(PrCommandLine, FixDecodesWithItsDefaults) {
  struct PrCase {
    std::vector<std::string> args;
    PrFixArgs fix;
  };
  // When no number is given the field stays empty, the agent falls back to Claude and the remote
  // to origin. An explicit empty remote stays empty instead of reverting to origin, and kilocode,
  // kilo-code and kilo all decode to Kilo. A leading plus is accepted, so '+42' gives 42, and
  // UINT64_MAX itself is still in range.
  const std::vector<PrCase> cases = {
      {{"pr", "fix"}, {std::nullopt, AgentKind::Claude, "origin"}},
      {{"pr", "fix", "42", "--agent", "codex", "--remote", "upstream"}, {42, AgentKind::Codex, "upstream"}},
      {{"pr", "fix", "--agent=open-code", "7"}, {7, AgentKind::OpenCode, "origin"}},
      {{"pr", "fix", "+42"}, {42, AgentKind::Claude, "origin"}},
      {{"pr", "fix", "0"}, {0, AgentKind::Claude, "origin"}},
      {{"pr", "fix", "18446744073709551615"}, {UINT64_MAX, AgentKind::Claude, "origin"}},
      {{"pr", "fix", "--agent", "kilocode"}, {std::nullopt, AgentKind::Kilo, "origin"}},
      {{"pr", "fix", "--agent", "kilo-code"}, {std::nullopt, AgentKind::Kilo, "origin"}},
      {{"pr", "fix", "--agent", "kilo"}, {std::nullopt, AgentKind::Kilo, "origin"}},
      {{"pr", "fix", "--remote", ""}, {std::nullopt, AgentKind::Claude, ""}},
  };
  // The streamed last argument names the failing case, since many cases share their first words.
  for (const auto& c : cases) EXPECT_TRUE(maybe_decoded<PrCommand>(c.args) == PrCommand{c.fix}) << c.args.back();
}

TEST(PrCommandLine, Refusals) {
  struct PrCase {
    std::vector<std::string> args;
    std::string message;
  };
  // The first entry is UINT64_MAX plus one. A bare '-1' is taken as an unknown option, but after
  // '--' it reaches the NUMBER slot and fails there as an invalid number. Agent names are
  // case-sensitive, so 'Claude' is refused.
  const std::vector<PrCase> cases = {
      {{"pr", "fix", "18446744073709551616"}, "invalid value '18446744073709551616' for '[NUMBER]'"},
      {{"pr", "fix", "#42"}, "invalid value '#42' for '[NUMBER]'"},
      {{"pr", "fix", "-1"}, "unexpected argument '-1' found"},
      {{"pr", "fix", "--", "-1"}, "invalid value '-1' for '[NUMBER]'"},
      {{"pr", "fix", "1", "2"}, "unexpected argument '2' found"},
      {{"pr", "fix", "--agent", "Claude"}, "invalid value 'Claude' for '--agent <AGENT>'\n  " + kAgentValues},
      {{"pr", "fix", "--agent", "antigravity"}, "invalid value 'antigravity' for '--agent <AGENT>'"},
      {{"pr", "fix", "--agent", "claude", "--agent", "codex"},
       "the argument '--agent <AGENT>' cannot be used multiple times"},
      {{"pr", "fix", "--remote", "a", "--remote", "b"}, "the argument '--remote <REMOTE>' cannot be used multiple times"},
      {{"pr", "42"}, "unrecognized subcommand '42'"},
  };
  for (const auto& c : cases) expect_usage_error(c.args, c.message);
}

TEST(PrCommandLine, Help) {
  const EarlyExit bare = stopped({"pr"});
  EXPECT_EQ(bare.status, 2);
  // rfind from position 0 can only match at the start, so comparing with 0 asserts that the text
  // begins with this line; a bare 'pr' stops with status 2 and shows the group description.
  EXPECT_EQ(bare.text.rfind("Fix a pull request's failed CI checks in an isolated worktree\n", 0), 0u) << bare.text;
  const std::string fix = help_text({"pr", "fix", "--help"});
  EXPECT_EQ(fix.rfind("Fetch a PR's failed checks and launch an agent to fix them in an isolated worktree\n\nUsage: "
                      "quillhart pr fix [OPTIONS] [NUMBER]\n",
                      0),
            0u)
      << fix;
  for (const char* part : {"Pull request number. Defaults to the PR open for the current branch",
                           "Agent to launch unattended in the worktree", "[default: claude]",
                           "Git remote pointing at the GitHub repository", "[default: origin]"}) {
    EXPECT_NE(fix.find(part), std::string::npos) << part;
  }
  EXPECT_NE(fix.find(kAgentValues), std::string::npos);
}

}  // namespace
}  // namespace qh::test
