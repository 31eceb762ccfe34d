/*
 * Tests how `quillhart automation` lines decode into AutomationCommand, which ones are refused as
 * usage errors, and what help is printed. Whole lines are read through the shared command_line.h
 * helpers: maybe_decoded for accepted lines, expect_usage_error and stopped for refused ones, and
 * help_text for --help. Each expected record is built in full and compared with ==, so any field
 * that decodes wrongly fails the case.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands.h"
#include "command_line.h"

namespace qh::test {
namespace {

using A = AutomationCommand;
using Words = std::vector<std::string>;
using Pairs = std::vector<Placeholder>;

// Builds an A::New by position in field order (template id, placeholders, revision, command,
// args), with every field after the id left empty unless given, matching a line that names only
// --template.
A::New new_record(std::string template_id, Pairs placeholders = {}, std::optional<std::string> revision = {},
                  std::optional<std::filesystem::path> command = {}, Words args = {}) {
  return {std::move(template_id), std::move(placeholders), std::move(revision), std::move(command), std::move(args)};
}

TEST(AutomationCommandLine, Decodes) {
  struct AutomationCase {
    std::vector<std::string> args;
    AutomationCommand record;
  };
  const std::vector<AutomationCase> cases = {
      {{"automation", "scheduler", "run"}, {SchedulerCommand{SchedulerCommand::Run{}}}},
      {{"automation", "scheduler", "start"}, {SchedulerCommand{SchedulerCommand::Start{}}}},
      {{"automation", "scheduler", "status"}, {SchedulerCommand{SchedulerCommand::Status{}}}},
      {{"automation", "scheduler", "stop"}, {SchedulerCommand{SchedulerCommand::Stop{}}}},
      {{"automation", "templates"}, {A::Templates{}}},
      {{"automation", "new", "--template", "lint-sweep"}, {new_record("lint-sweep")}},
      {{"automation", "new", "--template", "t", "--placeholder", "project=quillhart-cli", "--placeholder", "q=a=b"},
       {new_record("t", Pairs{{"project", "quillhart-cli"}, {"q", "a=b"}})}},
      {{"automation", "new", "--template", "t", "--placeholder", "a=b=c", "--placeholder", "a="},
       {new_record("t", Pairs{{"a", "b=c"}, {"a", ""}})}},
      {{"automation", "new", "--placeholder", "=x", "--template", "t"}, {new_record("t", Pairs{{"", "x"}})}},
      {{"automation", "new", "--template", "t", "--revision", "r1"}, {new_record("t", {}, "r1")}},
      {{"automation", "new", "--template", "t", "--command", "/usr/bin/true", "--arg", "a", "--arg", "b"},
       {new_record("t", {}, std::nullopt, std::filesystem::path("/usr/bin/true"), Words{"a", "b"})}},
      {{"automation", "new", "--arg=-n", "--command", "relative/tool", "--template", "t"},
       {new_record("t", {}, std::nullopt, std::filesystem::path("relative/tool"), Words{"-n"})}},
      {{"automation", "runs", "export", "runs.jsonl"}, {RunsCommand{RunsCommand::Export{"runs.jsonl"}}}},
  };
  for (const auto& c : cases) {
    // maybe_decoded returns an empty optional on a refusal or a different command, and that never
    // equals the expected record, so those cases also fail here.
    EXPECT_TRUE(maybe_decoded<AutomationCommand>(c.args) == c.record) << c.args[1] << " " << c.args.back();
  }
}

TEST(AutomationCommandLine, Refusals) {
  struct AutomationCase {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<AutomationCase> cases = {
      {{"automation", "new"}, "the following required arguments were not provided:\n  --template <TEMPLATE>"},
      {{"automation", "new", "--template", "t", "--placeholder", "project"},
       "invalid value 'project' for '--placeholder <PLACEHOLDERS>': Use --placeholder key=value"},
      {{"automation", "new", "--template", "t", "--placeholder", ""},
       "invalid value '' for '--placeholder <PLACEHOLDERS>': Use --placeholder key=value"},
      {{"automation", "new", "--template", "t", "--revision", "r1", "--command", "/usr/bin/true"},
       "the argument '--revision <REVISION>' cannot be used with '--command <COMMAND>'"},
      {{"automation", "new", "--template", "t", "--command", "/usr/bin/true", "--revision", "r1"},
       "cannot be used with"},
      {{"automation", "new", "--template", "t", "--arg", "a"},
       "the following required arguments were not provided:\n  --command <COMMAND>"},
      {{"automation", "new", "--template", "t", "--revision", "r1", "--arg", "a"},
       "the following required arguments were not provided:\n  --command <COMMAND>"},
      {{"automation", "new", "--template", "t", "--template", "u"},
       "the argument '--template <TEMPLATE>' cannot be used multiple times"},
      {{"automation", "new", "--template", "t", "--revision", "a", "--revision", "b"},
       "the argument '--revision <REVISION>' cannot be used multiple times"},
      {{"automation", "new", "--template", "t", "--command", "/a", "--command", "/b"},
       "the argument '--command <COMMAND>' cannot be used multiple times"},
      {{"automation", "new", "--template", "t", "--command", ""}, "invalid value '' for '--command <COMMAND>'"},
      {{"automation", "runs", "export"}, "the following required arguments were not provided:\n  <PATH>"},
      {{"automation", "runs", "list"}, "unrecognized subcommand 'list'"},
      {{"automation", "scheduler", "restart"}, "unrecognized subcommand 'restart'"},
      {{"automation", "scheduler", "--log-format", "json"}, "a subcommand is required but one was not provided"},
      {{"automation", "templates", "x"}, "unexpected argument 'x' found"},
      {{"automation", "delete"}, "unrecognized subcommand 'delete'"},
  };
  // Each case must exit with status 2 on standard error, with text starting "error: " and
  // containing the message.
  for (const auto& c : cases) expect_usage_error(c.args, c.message);
}

TEST(AutomationCommandLine, GroupsWithoutASubcommandPrintTheirHelp) {
  struct AutomationCase {
    std::vector<std::string> args;
    std::string about;
    Words subcommands;
  };
  // Each `about` ends in a newline, so the prefix check also rules out a longer first line.
  const std::vector<AutomationCase> cases = {
      {{"automation"},
       "Manage scheduled automation templates and run-history export\n",
       {"scheduler", "templates", "new", "runs", "help"}},
      {{"automation", "scheduler"},
       "Control the shared scheduler independently of desktop windows\n",
       {"run", "start", "status", "stop", "help"}},
      {{"automation", "runs"}, "Inspect or export automation run history\n", {"export", "help"}},
  };
  for (const auto& c : cases) {
    const EarlyExit stop = stopped(c.args);
    EXPECT_EQ(stop.status, 2);
    EXPECT_TRUE(stop.to_stderr);
    EXPECT_EQ(stop.text.rfind(c.about, 0), 0u) << stop.text;
    // `at` moves to each match, so the subcommands must appear in the listed order. When one is
    // missing, `at` stays put and the rest are still searched from there.
    size_t at = 0;
    for (const auto& sub : c.subcommands) {
      const size_t found = stop.text.find("\n  " + sub + " ", at);
      EXPECT_NE(found, std::string::npos) << sub << " in\n" << stop.text;
      if (found != std::string::npos) at = found;
    }
  }
}

TEST(AutomationCommandLine, HelpTexts) {
  // Every help part is searched for separately, so the check pins the wording but not the layout
  // around it.
  const std::string created = help_text({"automation", "new", "--help"});
  for (const char* part : {"Create a new automation from a built-in template", "--template <TEMPLATE>",
                           "Template id, from `quillhart automation templates`", "--placeholder <PLACEHOLDERS>",
                           "Fill a `{placeholder}` token in the template's request, e.g. `--placeholder "
                           "project=quillhart-cli`. Repeatable",
                           "Run this saved task revision instead of a raw command",
                           "Run this absolute executable instead of a saved task", "--arg <ARGS>",
                           "Arguments for `--command` (ignored otherwise)"}) {
    EXPECT_NE(created.find(part), std::string::npos) << part;
  }
  EXPECT_NE(help_text({"automation", "scheduler", "run", "-h"})
                .find("Run in the foreground for a service manager; TERM/INT cancel owned workers"),
            std::string::npos);
  EXPECT_NE(help_text({"automation", "runs", "export", "-h"})
                .find("Export every run for this workspace to JSONL, then prune the runs that are past the retention "
                      "window. Nothing is ever pruned without being exported first"),
            std::string::npos);
}

}  // namespace
}  // namespace qh::test
