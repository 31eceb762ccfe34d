/*
 * Checks that the usage command takes an optional agent by its command-line name, refuses other
 * spellings with the possible-values line, and lists the accepted names in its help.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "command_line.h"

namespace qh::test {
namespace {

TEST(UsageCommandLine, OptionalAgentByItsCommandLineName) {
  struct UsageCase {
    std::vector<std::string> args;
    std::optional<AgentKind> agent;
  };
  const std::vector<UsageCase> cases = {
      {{"usage"}, std::nullopt},
      {{"usage", "claude"}, AgentKind::Claude},
      {{"usage", "open-code"}, AgentKind::OpenCode},
      {{"usage", "grok-build"}, AgentKind::Grok},
      {{"usage", "kimi-code"}, AgentKind::Kimi},
      {{"usage", "kilocode"}, AgentKind::Kilo},
      {{"usage", "hermes"}, AgentKind::Hermes},
  };
  // An absent agent decodes to nullopt; value_or turns a failed decode into a default record, so
  // the mismatch is reported rather than thrown.
  for (const auto& c : cases) EXPECT_EQ(maybe_decoded<UsageArgs>(c.args).value_or(UsageArgs{}).agent, c.agent) << c.args.back();
}

TEST(UsageCommandLine, Refusals) {
  // Names are case-sensitive and the empty string is refused; kAgentValues is the possible-values
  // line appended to the message.
  expect_usage_error({"usage", "Claude"}, "invalid value 'Claude' for '[AGENT]'\n  " + kAgentValues);
  expect_usage_error({"usage", "Opencode"}, "invalid value 'Opencode' for '[AGENT]'");
  expect_usage_error({"usage", "antigravity"}, "invalid value 'antigravity' for '[AGENT]'");
  expect_usage_error({"usage", ""}, "invalid value '' for '[AGENT]'");
  expect_usage_error({"usage", "claude", "codex"}, "unexpected argument 'codex' found");
}

TEST(UsageCommandLine, Help) {
  const std::string help = help_text({"usage", "-h"});
  EXPECT_EQ(help.rfind("Show token usage and context-window use of each agent's latest session\n\nUsage: quillhart "
                       "usage [OPTIONS] [AGENT]\n",
                       0),
            0u)
      << help;
  EXPECT_NE(help.find(kAgentValues), std::string::npos);
  // kilocode decodes as an alias (see the first test) yet is not among the names shown in help.
  EXPECT_EQ(help.find("kilocode"), std::string::npos);
}

}  // namespace
}  // namespace qh::test
