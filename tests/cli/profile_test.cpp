/*
 * Checks how the `profile` subcommands decode, how they are refused and what their help shows. ls,
 * add, rm and run each decode to their own ProfileCommand alternative, and these are compared
 * whole against the expected record. Refusals are matched against the exact usage message, and the
 * add help page is searched for fixed fragments.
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

TEST(ProfileCommandLine, Decodes) {
  struct ProfileCase {
    std::vector<std::string> args;
    ProfileCommand record;
  };
  // Options may come before the positional name. Repeated --env values keep their order and
  // duplicates, so B, A, B stays B, A, B. An --arg value is stored verbatim: '-v' when attached
  // with '=', and 'x,y' without being split on the comma. Leaving out --model leaves the model
  // empty.
  const std::vector<ProfileCase> cases = {
      {{"profile", "ls"}, {ProfileCommand::Ls{}}},
      {{"profile", "add", "work", "--agent", "claude"}, {ProfileCommand::Add{"work", AgentKind::Claude, std::nullopt, {}, {}}}},
      {{"profile", "add", "p", "--agent", "codex", "--arg", "fast", "--arg", "deep", "--env", "EXTRA_VAR"},
       {ProfileCommand::Add{"p", AgentKind::Codex, std::nullopt, Words{"fast", "deep"}, Words{"EXTRA_VAR"}}}},
      {{"profile", "add", "--agent", "grok-build", "--model", "m-2", "p", "--env", "B", "--env", "A", "--env", "B"},
       {ProfileCommand::Add{"p", AgentKind::Grok, "m-2", {}, Words{"B", "A", "B"}}}},
      {{"profile", "add", "work", "--agent", "claude", "--arg=-v", "--arg", "x,y"},
       {ProfileCommand::Add{"work", AgentKind::Claude, std::nullopt, Words{"-v", "x,y"}, {}}}},
      {{"profile", "rm", "work"}, {ProfileCommand::Rm{"work"}}},
      {{"profile", "run", "work"}, {ProfileCommand::Run{"work"}}},
  };
  // args[1] gives the subcommand and back() the last word, which together identify the failing
  // case.
  for (const auto& c : cases) EXPECT_TRUE(maybe_decoded<ProfileCommand>(c.args) == c.record) << c.args[1] << " " << c.args.back();
}

TEST(ProfileCommandLine, Refusals) {
  struct ProfileCase {
    std::vector<std::string> args;
    std::string message;
  };
  // '--arg -v' fails because a detached value starting with a dash is not taken as the value,
  // which is why the decode table attaches it with '='. '--args' is refused outright rather than
  // matched to --arg, and --agent is required even though it is written as an option.
  const std::vector<ProfileCase> cases = {
      {{"profile", "add", "work"}, "the following required arguments were not provided:\n  --agent <AGENT>"},
      {{"profile", "add", "--agent", "claude"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"profile", "add", "work", "--agent", "claude", "--arg", "-v"}, "a value is required for '--arg <ARGS>'"},
      {{"profile", "add", "work", "--agent", "Claude"}, "invalid value 'Claude' for '--agent <AGENT>'\n  " + kAgentValues},
      {{"profile", "add", "work", "--agent", "claude", "--agent", "codex"},
       "the argument '--agent <AGENT>' cannot be used multiple times"},
      {{"profile", "add", "work", "--agent", "claude", "--model", "a", "--model", "b"},
       "the argument '--model <MODEL>' cannot be used multiple times"},
      {{"profile", "add", "work", "--agent", "claude", "--args", "x"}, "unexpected argument '--args' found"},
      {{"profile", "rm"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"profile", "run"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"profile", "run", "a", "b"}, "unexpected argument 'b' found"},
      {{"profile", "ls", "x"}, "unexpected argument 'x' found"},
      {{"profile", "show"}, "unrecognized subcommand 'show'"},
  };
  for (const auto& c : cases) expect_usage_error(c.args, c.message);
}

TEST(ProfileCommandLine, Help) {
  const EarlyExit bare = stopped({"profile"});
  EXPECT_EQ(bare.status, 2);
  // The add page must open with its own description, checked as a prefix the same way as the bare
  // group text.
  EXPECT_EQ(bare.text.rfind("Manage saved launch profiles for this project\n", 0), 0u) << bare.text;
  const std::string add = help_text({"profile", "add", "-h"});
  EXPECT_EQ(add.rfind("Save (or overwrite) a launch profile\n", 0), 0u) << add;
  // Each fragment is searched anywhere in the add page, so these checks do not depend on layout or
  // order.
  for (const char* part : {"--agent <AGENT>", "--model <MODEL>", "--arg <ARGS>",
                           "Extra CLI argument for the agent; repeat for more than one", "--env <ENV>",
                           "Name of an environment variable the agent needs at launch (value is read from the "
                           "environment at launch time, never stored)"}) {
    EXPECT_NE(add.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace qh::test
