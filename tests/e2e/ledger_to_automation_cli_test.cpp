// The command lines of ledger, usage, cost-cap, pr, profile, provider, steer
// and automation through the real binary: refusals end with status 2 before
// any handler, help prints the about texts.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace qh::test {
namespace {

// Each case pairs a command line with text its refusal must show: a bad number, agent name or
// dollar amount, a missing required flag, a value given to a bare flag, a surplus word, a
// malformed key=value, two flags that exclude each other, and a group named without its
// subcommand, which shows the group's about line instead of an error.
TEST(LedgerToAutomationCliE2E, BadLinesAreUsageErrors) {
  // Agent names match case-sensitively, so OpenCode and Claude are refused, and for pr the
  // expected text is the all-lower-case list of possible values.
  const std::vector<RefusedCommandLine> cases = {
      {{"ledger", "ls", "--limit=-1"}, "error: invalid value '-1' for '--limit <LIMIT>'"},
      {{"usage", "OpenCode"}, "error: invalid value 'OpenCode' for '[AGENT]'"},
      {{"cost-cap", "set", "--day", "ten"}, "error: invalid value 'ten' for '--day <DAY>'"},
      {{"pr", "fix", "--agent", "Claude"},
       "[possible values: claude, codex, opencode, agy, pi, goose, copilot, muse, kilo, kimi, grok, hermes]"},
      {{"profile", "add", "work"}, "error: the following required arguments were not provided:\n  --agent <AGENT>"},
      {{"provider", "health", "--json=true"}, "error: unexpected value 'true' for '--json'"},
      {{"steer", "send", "s1", "run", "the", "tests"}, "error: unexpected argument 'the' found"},
      {{"automation", "new", "--template", "t", "--placeholder", "project"},
       "error: invalid value 'project' for '--placeholder <PLACEHOLDERS>': Use --placeholder key=value"},
      {{"automation", "new", "--template", "t", "--revision", "r1", "--command", "/usr/bin/true"},
       "error: the argument '--revision <REVISION>' cannot be used with '--command <COMMAND>'"},
      {{"automation", "runs"}, "Inspect or export automation run history\n"},
  };
  expect_refused_lines(Sandbox(), cases);
}

// Help is asked for three ways, --help, the help subcommand and -h, at one to three words deep,
// and each must exit 0.
TEST(LedgerToAutomationCliE2E, HelpShowsTheAboutTexts) {
  struct LedgerToAutomationCliCase {
    std::vector<std::string> args;
    std::string start;
  };
  const std::vector<LedgerToAutomationCliCase> cases = {
      {{"cost-cap", "--help"}, "Configure the dollar cost caps and resume a capped session\n"},
      {{"help", "steer", "reorder"}, "Move a queued message to a new position within its session's queue\n"},
      {{"provider", "check", "-h"},
       "Probe a provider's reachability and auth (the only network call this command family makes)\n"},
      {{"automation", "scheduler", "stop", "--help"},
       "Stop scheduling and cancel active workers, preserving their results\n"},
  };
  Sandbox sb;
  for (const auto& c : cases) {
    auto r = sb.run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // rfind from position 0 can only find the text at offset 0, so a result of 0 means stdout
    // begins with the about line; any other start yields npos.
    EXPECT_EQ(r.out.rfind(c.start, 0), 0u) << r.out;
  }
}

}  // namespace
}  // namespace qh::test
