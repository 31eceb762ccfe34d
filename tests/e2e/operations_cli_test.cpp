// The config, backup, cleanup, daemon, attach, update, service and remote
// command lines through the real binary: refusals, group help and the
// hidden subcommands left out of it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace qh::test {
namespace {

// Each case pairs a command line with the start of the error that names the bad or missing
// argument. The cases cover a missing required option, conflicting flags, a non-integer count, an
// unknown agent, a malformed address and a row count out of range. expect_refused_lines runs them
// all in one fresh sandbox.
TEST(OperationsCommandLineE2E, BadLinesExitTwoNamingTheArgument) {
  const std::vector<RefusedCommandLine> cases = {
      {{"config", "validate", "--project"}, "error: the following required arguments were not provided:\n  --file <PATH>"},
      {{"backup", "restore", "a.tar"}, "error: the following required arguments were not provided:\n  --into <DIR>"},
      {{"cleanup", "--dry-run", "--yes"}, "error: the argument '--dry-run' cannot be used with '--yes'"},
      {{"cleanup", "--keep", "3.5"}, "error: invalid value '3.5' for '--keep <N>'"},
      {{"daemon", "new", "Claude"}, "error: invalid value 'Claude' for '[AGENT]'"},
      {{"attach", "3f2a", "--from", "1e3"}, "error: invalid value '1e3' for '--from <FROM>'"},
      {{"update", "--json"}, "error: the following required arguments were not provided:\n  --check"},
      {{"service", "install", "--bind", "localhost:8090"}, "error: invalid value 'localhost:8090' for '--bind <BIND>'"},
      {{"service", "run"}, "error: the following required arguments were not provided:\n  --bind <BIND>"},
      {{"remote", "resize", "devbox", "s1", "120", "70000"}, "error: invalid value '70000' for '<ROWS>'"},
      {{"remote", "resolve", "devbox", "r1"}, "error: the following required arguments were not provided:\n  --i-checked-remote"},
  };
  expect_refused_lines(Sandbox(), cases);
}

TEST(OperationsCommandLineE2E, GroupHelpLeavesOutHiddenSubcommands) {
  // about is the first line the group's help starts with. hidden is a subcommand that must not be
  // listed, or empty when the group hides none.
  struct OperationsCliCase {
    std::string group;
    std::string about;
    std::string hidden;
  };
  const std::vector<OperationsCliCase> cases = {
      {"daemon", "Manage the background PTY daemon that keeps agents running after quit\n", "run"},
      {"service", "Keep `quillhart mcp serve` running as a loopback user service (systemd on Linux, launchd on macOS)\n",
       "run"},
      {"remote", "Control managed sessions on another machine over authenticated SSH\n", "helper"},
      {"config", "Show or check settings: each value, its source and what reads it\n", ""},
      {"backup", "Back up, verify or restore the job store, enrollments and config\n", ""},
  };
  Sandbox sb;
  for (const auto& c : cases) {
    // A group run without a subcommand exits 2 but still prints its about line on stderr. rfind(x,
    // 0) == 0 is a starts-with check.
    auto alone = sb.run({c.group});
    EXPECT_EQ(alone.exit_code, 2) << c.group;
    EXPECT_EQ(alone.err.rfind(c.about, 0), 0u) << alone.err;

    auto help = sb.run({c.group, "--help"});
    EXPECT_EQ(help.exit_code, 0) << c.group;
    EXPECT_EQ(help.out.rfind(c.about, 0), 0u) << help.out;
    if (!c.hidden.empty()) {
      // Help lists each subcommand on a line starting with two spaces and ending the name with a
      // space, so a hidden one must not appear in that form.
      EXPECT_EQ(help.out.find("\n  " + c.hidden + " "), std::string::npos) << help.out;
    }
  }
  auto update = sb.run({"update", "--help"});
  EXPECT_EQ(update.exit_code, 0);
  EXPECT_EQ(update.out.rfind("Check for, install or roll back a checksum-verified CLI release\n", 0), 0u);
  // The help for `service logs` must show its default line count.
  auto logs = sb.run({"service", "logs", "--help"});
  EXPECT_NE(logs.out.find("[default: 50]"), std::string::npos) << logs.out;
}

}  // namespace
}  // namespace qh::test
