/*
 * Checks the `provider` command group: how ls, add, check and health decode, which word lists are
 * refused and with what message, and what the add and health help pages contain. Decoded records
 * are compared whole against ProviderCommand values. Refusals go through the shared usage-error
 * helper, and the help checks combine prefix matches on the opening description with searches for
 * fragments anywhere in the page.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "command_line.h"

namespace qh::test {
namespace {

using Words = std::vector<std::string>;

TEST(ProviderCommandLine, Decodes) {
  struct ProviderCase {
    std::vector<std::string> args;
    ProviderCommand record;
  };
  // --model can be repeated and keeps the order given even when mixed with other options before
  // and after the name, so a, c, b stays a, c, b. --api-key-env accepts the '=' form. With no
  // model the list is empty, and a bare health decodes to false, no agent, false.
  const std::vector<ProviderCase> cases = {
      {{"provider", "ls"}, {ProviderCommand::Ls{}}},
      {{"provider", "add", "local", "--base-url", "http://127.0.0.1:8080/v1", "--api-key-env", "LOCAL_KEY"},
       {ProviderCommand::Add{"local", "http://127.0.0.1:8080/v1", "LOCAL_KEY", {}}}},
      {{"provider", "add", "--model", "a", "local", "--api-key-env=K", "--model", "c", "--base-url", "u", "--model",
        "b"},
       {ProviderCommand::Add{"local", "u", "K", Words{"a", "c", "b"}}}},
      {{"provider", "check", "local"}, {ProviderCommand::Check{"local"}}},
      {{"provider", "health"}, {ProviderCommand::Health{false, std::nullopt, false}}},
      {{"provider", "health", "--json", "--no-probe", "--agent", "codex"}, {ProviderCommand::Health{true, AgentKind::Codex, true}}},
      {{"provider", "health", "--agent", "grok-build"}, {ProviderCommand::Health{false, AgentKind::Grok, false}}},
  };
  // Only the subcommand word labels a failure, so a failing health case is identified no further
  // than 'health'.
  for (const auto& c : cases) EXPECT_TRUE(maybe_decoded<ProviderCommand>(c.args) == c.record) << c.args[1];
}

TEST(ProviderCommandLine, Refusals) {
  struct ProviderCase {
    std::vector<std::string> args;
    std::string message;
  };
  // The key itself cannot be passed: '--api-key' is unknown, and only the name of the variable
  // holding it is accepted. '--models' is refused even though help shows MODELS as the value name
  // of --model. --json is a bare flag, so giving it a value is an error, and health takes no
  // positional agent.
  const std::vector<ProviderCase> cases = {
      {{"provider", "add", "local", "--api-key-env", "K"},
       "the following required arguments were not provided:\n  --base-url <BASE_URL>"},
      {{"provider", "add", "local", "--base-url", "u"},
       "the following required arguments were not provided:\n  --api-key-env <API_KEY_ENV>"},
      {{"provider", "add", "--base-url", "u", "--api-key-env", "K"},
       "the following required arguments were not provided:\n  <NAME>"},
      {{"provider", "add", "local", "--base-url", "u", "--base-url", "v", "--api-key-env", "K"},
       "the argument '--base-url <BASE_URL>' cannot be used multiple times"},
      {{"provider", "add", "local", "--base-url", "u", "--api-key-env", "K", "--api-key", "sk-1"},
       "unexpected argument '--api-key' found"},
      {{"provider", "add", "local", "--base-url", "u", "--api-key-env", "K", "--models", "m"},
       "unexpected argument '--models' found"},
      {{"provider", "check"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"provider", "health", "--json=true"}, "unexpected value 'true' for '--json'"},
      {{"provider", "health", "--json", "--json"}, "the argument '--json' cannot be used multiple times"},
      {{"provider", "health", "--agent", "github-copilot"}, "invalid value 'github-copilot' for '--agent <AGENT>'\n  " + kAgentValues},
      {{"provider", "health", "--agent", "codex", "--agent", "claude"},
       "the argument '--agent <AGENT>' cannot be used multiple times"},
      {{"provider", "health", "codex"}, "unexpected argument 'codex' found"},
      {{"provider", "rm"}, "unrecognized subcommand 'rm'"},
  };
  for (const auto& c : cases) expect_usage_error(c.args, c.message);
}

TEST(ProviderCommandLine, Help) {
  const EarlyExit bare = stopped({"provider"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.text.rfind("Manage custom LLM providers and check the coding-agent CLIs Quillhart drives\n", 0), 0u)
      << bare.text;
  const std::string add = help_text({"provider", "add", "--help"});
  // The usage line lists both required options before the NAME positional, with everything else
  // folded into OPTIONS.
  EXPECT_NE(add.find("Usage: quillhart provider add [OPTIONS] --base-url <BASE_URL> --api-key-env <API_KEY_ENV> "
                     "<NAME>"),
            std::string::npos)
      << add;
  EXPECT_NE(add.find("--model <MODELS>"), std::string::npos);
  EXPECT_NE(add.find("Name of the environment variable holding the API key"), std::string::npos);
  const std::string health = help_text({"provider", "health", "-h"});
  // The health page must begin with this full description, checked with rfind from position 0 as a
  // prefix match.
  EXPECT_EQ(health.rfind("Check the coding-agent CLIs Quillhart drives: install, version, sign-in, the flags engine "
                         "turns use, capabilities and maturity. Runs only `--version`, `--help` and each CLI's own "
                         "sign-in status; it never signs in and sends no prompt\n",
                         0),
            0u)
      << health;
  // Each option description is searched anywhere in the health page, independent of layout.
  for (const char* part : {"Print the report as JSON", "Check one provider instead of all of them",
                           "Skip the `--help` flag checks"}) {
    EXPECT_NE(health.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace qh::test
