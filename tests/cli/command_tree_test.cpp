/*
 * Checks the shape of the command tree and the help text it renders: the thirty top-level commands
 * and their order, which groups demand a subcommand, root and per-command help in short and long
 * form, and the help subcommand. help_of parses a command line against the shared tree and returns
 * the help text. listed_commands pulls command names back out of that text, so most checks read
 * the rendered help rather than the tree's fields. The tree comes from cli_command_tree, which the
 * last test expects to return the same object on every call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/help.h"
#include "cli/parser.h"
#include "cli/tree/root.h"

namespace qh {
namespace {

// Expected top-level names in declaration order; the rendered list adds "help" after these, so the
// tests append it rather than store it here.
const std::vector<std::string> kThirtyCommands = {
    "open",     "run",     "switch", "handoff",    "continue", "policy",  "remote", "status",  "up",     "doctor",
    "ledger",   "usage",   "cost-cap", "pr",       "profile",  "provider", "steer", "automation", "maint", "config",
    "backup",   "cleanup", "daemon", "attach",     "mcp",      "admin",   "update", "service", "do",     "memory",
};

// Parses args, with no program path, against the shared tree and returns the outcome's text; a
// non-help outcome is reported but its text is still returned, so later string checks fail with
// visible output instead of stopping the test.
std::string help_of(std::vector<std::string> args) {
  ParseOutcome out = parse_command_line(cli_command_tree(), args, "quillhart");
  EXPECT_EQ(out.kind, ParseOutcome::Kind::Help) << out.text;
  return out.text;
}

// The names listed under "Commands:", in order.
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  // An empty list comes back when the heading is absent, as on a help page without subcommands.
  size_t at = help.find("\nCommands:\n");
  if (at == std::string::npos) return names;
  // Skips the 11 characters of "\nCommands:\n" (a newline, the nine-character heading, a newline),
  // so at points at the first row.
  at += 11;
  // Each row starts with a two-space indent; the first line without it, such as the blank line
  // that ends the section, stops the scan.
  while (at < help.size() && help.compare(at, 2, "  ") == 0) {
    const size_t end = help.find(' ', at + 2);
    const size_t eol = help.find('\n', at);
    // The name runs from after the indent to the first space or line end, whichever comes first,
    // so "  mcp   Serve..." yields "mcp".
    names.push_back(help.substr(at + 2, std::min(end, eol) - at - 2));
    at = eol + 1;
  }
  return names;
}

// An empty defect list means the tree passed every check that command_tree_defects makes.
TEST(CommandTree, IsSound) { EXPECT_EQ(command_tree_defects(build_cli_command()), std::vector<std::string>{}); }

TEST(CommandTree, ThirtyCommandsInOrder) {
  const CommandSpec root = build_cli_command();
  std::vector<std::string> names;
  for (const auto& c : root.subcommands) {
    names.push_back(c.name);
    // Every top-level command must be visible, carry a one-line about and have no long about.
    EXPECT_FALSE(c.hidden) << c.name;
    EXPECT_TRUE(c.long_about.empty()) << c.name;
    EXPECT_FALSE(c.about.empty()) << c.name;
  }
  EXPECT_EQ(names, kThirtyCommands);

  auto expected = kThirtyCommands;
  expected.push_back("help");
  // Both -h and --help must list the same names in the same order, with the generated help entry
  // last.
  EXPECT_EQ(listed_commands(help_of({"--help"})), expected);
  EXPECT_EQ(listed_commands(help_of({"-h"})), expected);
}

TEST(CommandTree, GroupsThatRequireASubcommand) {
  const std::vector<std::string> required = {"policy", "remote", "ledger", "cost-cap", "pr", "profile", "provider",
                                             "steer", "automation", "maint", "config", "backup", "daemon", "admin",
                                             "service", "memory"};
  for (const auto& c : build_cli_command().subcommands) {
    // The check runs both ways: a listed group must require a subcommand, and any other command
    // must not.
    const bool listed = std::find(required.begin(), required.end(), c.name) != required.end();
    EXPECT_EQ(c.subcommand_required, listed) << c.name;
  }
}

TEST(CommandTree, RootHelpShortAndLong) {
  const std::string short_help = help_of({"-h"});
  const std::string long_help = help_of({"--help"});
  // rfind from position 0 is a starts-with test: -h opens with the one-line about, a blank line
  // and the usage line.
  EXPECT_EQ(short_help.rfind("Manage native coding-agent sessions and cross-agent handoffs\n\nUsage: quillhart "
                             "[OPTIONS] [COMMAND]\n",
                             0),
            0u)
      << short_help;
  // --help opens with the long about instead of the one-line one.
  EXPECT_EQ(long_help.rfind("Quillhart discovers native coding-agent sessions and carries task context between them.",
                            0),
            0u);
  EXPECT_NE(long_help.find("under `quillhart run`.\n"), std::string::npos);
  // The options and the command table are the same in both forms.
  for (const auto* help : {&short_help, &long_help}) {
    EXPECT_NE(help->find("--log-format <FORMAT>"), std::string::npos);
    EXPECT_NE(help->find("[possible values: text, json]"), std::string::npos);
    EXPECT_NE(help->find("-V, --version"), std::string::npos);
    // Matching the exact row, spacing included, pins both the width of the name column and the
    // one-line about.
    EXPECT_NE(help->find("\n  mcp         Serve Quillhart as an MCP server on stdio (Claude Code, Codex, Grok Build, "
                         "Hermes), or manage its webhook and receipts\n"),
              std::string::npos);
  }
}

TEST(CommandTree, CommandHelpTexts) {
  const std::string run = help_of({"run", "--help"});
  EXPECT_EQ(run.rfind("Open an agent under the legacy PTY compatibility supervisor\n\nUsage: quillhart run [OPTIONS] "
                      "[AGENT]\n",
                      0),
            0u)
      << run;
  EXPECT_NE(run.find("[possible values: claude, codex, opencode, agy, pi, goose, copilot, muse, kilo, kimi, grok, "
                     "hermes]"),
            std::string::npos);
  // Only canonical agent names appear in help, so the accepted spellings kilo-code and open-code
  // stay out; subcommand help also shows no version flag.
  EXPECT_EQ(run.find("kilocode"), std::string::npos);
  EXPECT_EQ(run.find("open-code"), std::string::npos);
  EXPECT_EQ(run.find("-V, --version"), std::string::npos);

  const std::string cont = help_of({"continue", "-h"});
  EXPECT_NE(cont.find("--to <TO>"), std::string::npos);
  EXPECT_NE(cont.find("Target agent; defaults to the first eligible agent in the policy order"), std::string::npos);
  EXPECT_NE(cont.find("--dry-run"), std::string::npos);
  EXPECT_NE(cont.find("Write the handoff and print the choice without launching"), std::string::npos);

  const std::string mode = help_of({"policy", "mode", "--help"});
  EXPECT_NE(mode.find("Usage: quillhart policy mode [OPTIONS] <MODE>"), std::string::npos);
  EXPECT_NE(mode.find("[possible values: off, suggest, auto]"), std::string::npos);

  const std::string doctor = help_of({"doctor", "-h"});
  EXPECT_NE(doctor.find("Print a redacted Markdown troubleshooting report for bug reports"), std::string::npos);
  const std::string up = help_of({"up", "-h"});
  EXPECT_NE(up.find("--repo <REPO>"), std::string::npos);
  EXPECT_NE(up.find("Enrolled repository (`owner/name`) to verify. Optional"), std::string::npos);
}

TEST(CommandTree, HelpSubcommandMatchesLongHelp) {
  // The help subcommand, at any depth, renders the same page as --help on its target.
  EXPECT_EQ(help_of({"help", "policy"}), help_of({"policy", "--help"}));
  EXPECT_EQ(help_of({"policy", "help", "order"}), help_of({"policy", "order", "--help"}));
  const auto policy = listed_commands(help_of({"policy", "--help"}));
  EXPECT_EQ(policy, (std::vector<std::string>{"show", "mode", "order", "test", "help"}));
}

// Equal addresses show the tree is built once and then reused.
TEST(CommandTree, BuiltOncePerProcess) { EXPECT_EQ(&cli_command_tree(), &cli_command_tree()); }

}  // namespace
}  // namespace qh
