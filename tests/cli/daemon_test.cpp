/*
 * Checks the daemon group and the attach command: how each subcommand decodes into its record, the
 * usage errors both refuse with, and help that leaves the hidden run subcommand out. D abbreviates
 * DaemonCommand in the checks below.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command_line_cases.h"

namespace qh::test {
namespace {

using D = DaemonCommand;

TEST(DaemonCommandLine, SubcommandsDecode) {
  // Subcommands without arguments only need to produce the right variant alternative.
  EXPECT_TRUE(std::holds_alternative<D::Start>(decoded<D>({"daemon", "start"}).value));
  EXPECT_TRUE(std::holds_alternative<D::Stop>(decoded<D>({"daemon", "stop"}).value));
  EXPECT_TRUE(std::holds_alternative<D::Status>(decoded<D>({"daemon", "status"}).value));
  EXPECT_TRUE(std::holds_alternative<D::Ls>(decoded<D>({"daemon", "ls"}).value));
  // Hidden, yet parsed like the others.
  EXPECT_TRUE(std::holds_alternative<D::Run>(decoded<D>({"daemon", "run"}).value));

  // new takes an optional agent, an optional working directory and a fresh flag, all absent or
  // false by default.
  auto bare = decoded_sub<D, D::New>({"daemon", "new"});
  EXPECT_EQ(bare.agent, std::nullopt);
  EXPECT_EQ(bare.cwd, std::nullopt);
  EXPECT_FALSE(bare.fresh);

  // Alternate agent spellings are accepted here, just as they are for run.
  auto kilo = decoded_sub<D, D::New>({"daemon", "new", "kilo-code", "--fresh"});
  EXPECT_EQ(kilo.agent, AgentKind::Kilo);
  EXPECT_TRUE(kilo.fresh);
  EXPECT_EQ((decoded_sub<D, D::New>({"daemon", "new", "open-code"}).agent), AgentKind::OpenCode);
  // --cwd may come before the agent, and its value is kept as typed.
  EXPECT_EQ((decoded_sub<D, D::New>({"daemon", "new", "--cwd", "../app", "hermes"}).cwd),
            std::filesystem::path("../app"));

  EXPECT_EQ((decoded_sub<D, D::Kill>({"daemon", "kill", "3f2a"}).id), "3f2a");
  EXPECT_EQ((decoded_sub<D, D::Forget>({"daemon", "forget", "s-1"}).id), "s-1");
  // An empty id still decodes.
  EXPECT_EQ((decoded_sub<D, D::Kill>({"daemon", "kill", ""}).id), "");
}

TEST(DaemonCommandLine, AttachDecodes) {
  auto plain = decoded<AttachArgs>({"attach", "3f2a"});
  EXPECT_EQ(plain.id, "3f2a");
  // --from defaults to 0 when it is omitted.
  EXPECT_EQ(plain.from, 0u);
  EXPECT_FALSE(plain.dump);

  // A leading plus on the offset is accepted.
  auto resumed = decoded<AttachArgs>({"attach", "3f2a", "--from", "+42", "--dump"});
  EXPECT_EQ(resumed.from, 42u);
  EXPECT_TRUE(resumed.dump);
  // The option may come before the id, and the = form works.
  EXPECT_EQ(decoded<AttachArgs>({"attach", "--from=1048576", "4f2a"}).from, 1048576u);
  // The full unsigned 64-bit range is accepted, while one past UINT64_MAX is refused below.
  EXPECT_EQ(decoded<AttachArgs>({"attach", "x", "--from", "18446744073709551615"}).from, UINT64_MAX);
}

TEST(DaemonCommandLine, UsageErrors) {
  const std::string agents =
      "[possible values: claude, codex, opencode, agy, pi, goose, copilot, muse, kilo, kimi, grok, hermes]";
  // A separate "-1" reads as a missing value, while "--from=-1" reaches the number parser and is
  // refused; unlike the cost caps, an exponent is not accepted for this offset.
  expect_refused({
      {{"daemon", "list"}, "unrecognized subcommand 'list'"},
      {{"daemon", "new", "Claude"}, "invalid value 'Claude' for '[AGENT]'\n  " + agents},
      {{"daemon", "new", "Opencode"}, "invalid value 'Opencode' for '[AGENT]'"},
      {{"daemon", "new", "claude", "codex"}, "unexpected argument 'codex' found"},
      {{"daemon", "new", "--cwd"}, "a value is required for '--cwd <CWD>'"},
      {{"daemon", "new", "--fresh", "--fresh"}, "the argument '--fresh' cannot be used multiple times"},
      {{"daemon", "kill"}, "the following required arguments were not provided:\n  <ID>"},
      {{"daemon", "forget"}, "the following required arguments were not provided:\n  <ID>"},
      {{"daemon", "kill", "a", "b"}, "unexpected argument 'b' found"},
      {{"daemon", "start", "now"}, "unexpected argument 'now' found"},
      {{"daemon", "run", "--fresh"}, "unexpected argument '--fresh' found"},
      {{"attach"}, "the following required arguments were not provided:\n  <ID>"},
      {{"attach", "3f2a", "--from", "-1"}, "a value is required for '--from <FROM>'"},
      {{"attach", "3f2a", "--from=-1"}, "invalid value '-1' for '--from <FROM>'"},
      {{"attach", "3f2a", "--from", "1e3"}, "invalid value '1e3' for '--from <FROM>'"},
      {{"attach", "3f2a", "--from", "18446744073709551616"}, "invalid value '18446744073709551616' for '--from <FROM>'"},
      {{"attach", "3f2a", "--from", "1", "--from", "2"}, "the argument '--from <FROM>' cannot be used multiple times"},
      {{"attach", "a", "b"}, "unexpected argument 'b' found"},
  });
}

TEST(DaemonCommandLine, HelpLeavesOutTheHiddenRun) {
  // A bare daemon group is a usage error that lists every visible subcommand.
  const std::string alone = usage_error({"daemon"});
  EXPECT_EQ(alone.rfind("Manage the background PTY daemon that keeps agents running after quit\n\n", 0), 0u) << alone;
  for (const char* sub : {"start", "stop", "status", "ls", "new", "kill", "forget"}) {
    EXPECT_TRUE(lists_subcommand(alone, sub)) << sub;
  }
  // run still decodes, but it must not be listed.
  EXPECT_FALSE(lists_subcommand(alone, "run")) << alone;
  // "help daemon" and "daemon --help" render the same page.
  EXPECT_EQ(help_page({"daemon", "--help"}), help_page({"help", "daemon"}));

  // Attach help documents the id's usage, the offset's default of 0 and where ids come from.
  const std::string attach = help_page({"attach", "-h"});
  EXPECT_NE(attach.find("Usage: quillhart attach [OPTIONS] <ID>\n"), std::string::npos) << attach;
  EXPECT_NE(attach.find("Resume from this output sequence number (byte offset) [default: 0]"), std::string::npos);
  EXPECT_NE(attach.find("Session id or unique prefix (see `quillhart daemon ls`)"), std::string::npos);
}

}  // namespace
}  // namespace qh::test
