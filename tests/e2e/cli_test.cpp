// The command line through the real binary: rewriting, usage errors, help
// of groups and the program name in usage lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "support/build_paths.h"

namespace qh::test {
namespace {

// Each case runs the binary once in the same sandbox. Exit 1 comes with a "quillhart: " message
// from a command that parsed and then failed; exit 2 comes with clap-style "error: " text from the
// parser. Standard output stays empty either way, and stderr is matched by substring so that only
// the telling part is fixed.
TEST(CommandLineE2E, ShorthandsReachTheirCommands) {
  struct CliCase {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  };
  // The shorthands are taken only as the first argument: after `run` or a global option the same
  // words are rejected, and agent names are matched case-sensitively, so 'Claude' fails where
  // 'claude' parses.
  const std::vector<CliCase> cases = {
      {{"/switch", "codex"}, 1, "quillhart: no agent has a session in "},
      {{"claude"}, 1, "quillhart: claude is not installed\n"},
      {{"grok-build"}, 1, "quillhart: grok is not installed\n"},
      {{"run", "/switch"}, 2, "error: invalid value '/switch' for '[AGENT]'"},
      {{"codex", "--note", "x"}, 2, "error: unexpected argument '--note' found"},
      {{"Claude"}, 2, "error: invalid value 'Claude' for '[AGENT]'"},
      {{"opencode"}, 1, "quillhart: opencode is not installed\n"},
      {{"--log-format", "json", "claude"}, 2, "error: unrecognized subcommand 'claude'"},
      {{std::string("\xff")}, 2, "error: unrecognized subcommand '\xEF\xBF\xBD'"},
  };
  Sandbox sb;
  for (const auto& c : cases) {
    auto r = sb.run(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << "wanted: " << c.err << "\ngot: " << r.err;
  }
}

// A group given with no subcommand is a usage error that prints the group's own help. rfind with
// position 0 works as a starts-with check, so the help must open stderr.
TEST(CommandLineE2E, GroupWithoutSubcommandPrintsItsHelpAsUsageError) {
  Sandbox sb;
  auto r = sb.run({"policy"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Configure the failover order and suggest/auto mode\n\nUsage: quillhart policy", 0), 0u)
      << r.err;
  // Each subcommand is searched with its leading newline and two-space indent, so only the entry
  // in the command list matches and not the same word in prose.
  for (const char* sub : {"\n  show ", "\n  mode ", "\n  order ", "\n  test ", "\n  help "}) {
    EXPECT_NE(r.err.find(sub), std::string::npos) << sub;
  }
  // Asked for directly, the same help goes to stdout with exit 0, and `help policy` must print
  // exactly what `policy --help` prints.
  auto help = sb.run({"help", "policy"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, sb.run({"policy", "--help"}).out);
}

// These lists fail in the parser: a missing target, an unknown flag, values in the wrong case, a
// repeated --to, a group with no subcommand and a negative limit. No handler may run, so stderr
// never says "not available".
TEST(CommandLineE2E, UsageErrorsExitTwoBeforeAnyHandler) {
  Sandbox sb;
  for (auto args : std::vector<std::vector<std::string>>{
           {"switch"}, {"status", "-V"}, {"--log-format", "JSON", "status"}, {"policy", "mode", "Auto"},
           {"continue", "--to", "claude", "--to", "codex"}, {"ledger"}, {"ledger", "ls", "--limit", "-1"}}) {
    auto r = sb.run(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("not available"), std::string::npos) << r.err;
  }
  // A handler would create the data home. It is still missing after every run, so none of them got
  // past parsing.
  EXPECT_FALSE(std::filesystem::exists(sb.data_home()));
}

// The binary is started through a symlink. The usage line names the program by the name it was
// called under, while the -V line still prints "quillhart".
TEST(CommandLineE2E, UsageLinesUseTheNameTheProgramWasStartedUnder) {
  Sandbox sb;
  const auto alias = sb.dir() / "qh-alias";
  std::filesystem::create_symlink(qh::test::quillhart_binary(), alias);
  RunOptions o;
  o.program = alias.string();
  o.args = {"switch"};
  auto r = sb.run(o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("Usage: qh-alias switch [OPTIONS] <TARGET>"), std::string::npos) << r.err;

  o.args = {"-V"};
  EXPECT_EQ(sb.run(o).out, "quillhart 0.8.0\n");
}

}  // namespace
}  // namespace qh::test
