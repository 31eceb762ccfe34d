/*
 * Checks the `remote` command group through the shared case helpers. decoded turns a word list
 * into a RemoteCommand whose variant alternative is tested, and decoded_sub returns the named
 * alternative so its fields can be compared. expect_refused takes a table of word lists and
 * expected messages. The help test reads the text for a bare group and for single subcommand
 * pages. The helper subcommand decodes like the others but must not appear in the group's help.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command_line_cases.h"

namespace qh::test {
namespace {

using R = RemoteCommand;

TEST(RemoteCommandLine, SubcommandsDecode) {
  EXPECT_TRUE(std::holds_alternative<R::Hosts>(decoded<R>({"remote", "hosts"}).value));
  EXPECT_TRUE(std::holds_alternative<R::Pending>(decoded<R>({"remote", "pending"}).value));
  // Hidden, yet parsed like the others.
  EXPECT_TRUE(std::holds_alternative<R::Helper>(decoded<R>({"remote", "helper"}).value));

  // Add takes label, SSH host and workspace as positionals. The binary defaults to 'quillhart'
  // when --binary is absent, and an empty label still decodes.
  auto add = decoded_sub<R, R::Add>({"remote", "add", "work", "devbox", "/srv/app"});
  EXPECT_EQ(add.label, "work");
  EXPECT_EQ(add.ssh_host, "devbox");
  EXPECT_EQ(add.workspace, std::filesystem::path("/srv/app"));
  EXPECT_EQ(add.binary, "quillhart");
  EXPECT_EQ((decoded_sub<R, R::Add>({"remote", "add", "work", "devbox", "~/app", "--binary", "/opt/bin/quillhart"})
                 .binary),
            "/opt/bin/quillhart");
  EXPECT_EQ((decoded_sub<R, R::Add>({"remote", "add", "", "u@h", "app"}).label), "");

  EXPECT_EQ((decoded_sub<R, R::Remove>({"remote", "remove", "work"}).host), "work");
  EXPECT_EQ((decoded_sub<R, R::Sessions>({"remote", "sessions", "work"}).host), "work");

  // With no agent and no --request-id, both optional fields stay empty; 'kimi-code' in the agent
  // position selects Kimi.
  auto shell = decoded_sub<R, R::New>({"remote", "new", "devbox"});
  EXPECT_EQ(shell.host, "devbox");
  EXPECT_EQ(shell.agent, std::nullopt);
  EXPECT_EQ(shell.request_id, std::nullopt);
  auto kimi = decoded_sub<R, R::New>({"remote", "new", "devbox", "kimi-code", "--request-id", "r1"});
  EXPECT_EQ(kimi.agent, AgentKind::Kimi);
  EXPECT_EQ(kimi.request_id, "r1");

  // --from defaults to 0, and as with pr numbers a leading plus is accepted, so '+128' gives 128.
  auto read = decoded_sub<R, R::Read>({"remote", "read", "devbox", "s1"});
  EXPECT_EQ(read.host, "devbox");
  EXPECT_EQ(read.session, "s1");
  EXPECT_EQ(read.from, 0u);
  EXPECT_EQ((decoded_sub<R, R::Read>({"remote", "read", "devbox", "s1", "--from", "+128"}).from), 128u);

  auto send = decoded_sub<R, R::Send>({"remote", "send", "devbox", "s1", "--request-id=r2"});
  EXPECT_EQ(send.session, "s1");
  EXPECT_EQ(send.request_id, "r2");
  auto stop = decoded_sub<R, R::Stop>({"remote", "stop", "devbox", "s1"});
  EXPECT_EQ(stop.host, "devbox");
  EXPECT_EQ(stop.request_id, std::nullopt);
  EXPECT_EQ((decoded_sub<R, R::Resume>({"remote", "resume", "devbox", "s9", "--request-id", "r3"}).session), "s9");

  // Resize takes columns, then rows. 0 and 65535 both decode, while the refusals table shows 70000
  // rejected in either position.
  auto resize = decoded_sub<R, R::Resize>({"remote", "resize", "devbox", "s1", "120", "40"});
  EXPECT_EQ(resize.cols, 120);
  EXPECT_EQ(resize.rows, 40);
  EXPECT_EQ(resize.request_id, std::nullopt);
  auto zero = decoded_sub<R, R::Resize>({"remote", "resize", "devbox", "s1", "0", "65535", "--request-id", "r4"});
  EXPECT_EQ(zero.cols, 0);
  EXPECT_EQ(zero.rows, 65535);
  EXPECT_EQ(zero.request_id, "r4");

  auto status = decoded_sub<R, R::Status>({"remote", "status", "devbox", "r1"});
  EXPECT_EQ(status.host, "devbox");
  EXPECT_EQ(status.request_id, "r1");
  // --i-checked-remote is a flag with no value; the refusals show resolve is rejected without it.
  auto resolve = decoded_sub<R, R::Resolve>({"remote", "resolve", "devbox", "r1", "--i-checked-remote"});
  EXPECT_EQ(resolve.request_id, "r1");
  EXPECT_TRUE(resolve.i_checked_remote);
}

TEST(RemoteCommandLine, UsageErrors) {
  // A detached '-1' after --from reads as a missing value, while '--from=-1' reaches the number
  // check, the same split as the pr NUMBER cases; one past the unsigned 64-bit maximum is refused
  // too. Agent names are case-sensitive, status takes its request id only as a positional, and
  // send accepts no payload word.
  expect_refused({
      {{"remote", "connect"}, "unrecognized subcommand 'connect'"},
      {{"remote", "add", "work", "devbox"}, "the following required arguments were not provided:\n  <WORKSPACE>"},
      {{"remote", "add", "work"}, "the following required arguments were not provided:\n  <SSH_HOST>\n  <WORKSPACE>"},
      {{"remote", "add", "w", "h", "/a", "extra"}, "unexpected argument 'extra' found"},
      {{"remote", "add", "w", "h", "/a", "--binary"}, "a value is required for '--binary <BINARY>'"},
      {{"remote", "remove"}, "the following required arguments were not provided:\n  <HOST>"},
      {{"remote", "new", "devbox", "Claude"}, "invalid value 'Claude' for '[AGENT]'"},
      {{"remote", "new", "devbox", "OPENCODE"}, "invalid value 'OPENCODE' for '[AGENT]'"},
      {{"remote", "new", "devbox", "claude", "--request-id", "a", "--request-id", "b"},
       "the argument '--request-id <REQUEST_ID>' cannot be used multiple times"},
      {{"remote", "read", "devbox"}, "the following required arguments were not provided:\n  <SESSION>"},
      {{"remote", "read", "devbox", "s1", "--from=-1"}, "invalid value '-1' for '--from <FROM>'"},
      {{"remote", "read", "devbox", "s1", "--from", "-1"}, "a value is required for '--from <FROM>'"},
      {{"remote", "read", "devbox", "s1", "--from", "18446744073709551616"}, "invalid value '18446744073709551616'"},
      {{"remote", "resize", "devbox", "s1", "120", "70000"}, "invalid value '70000' for '<ROWS>'"},
      {{"remote", "resize", "devbox", "s1", "70000", "40"}, "invalid value '70000' for '<COLS>'"},
      {{"remote", "resize", "devbox", "s1", "12x", "40"}, "invalid value '12x' for '<COLS>'"},
      {{"remote", "resize", "devbox", "s1", "120"}, "the following required arguments were not provided:\n  <ROWS>"},
      {{"remote", "status", "devbox"}, "the following required arguments were not provided:\n  <REQUEST_ID>"},
      {{"remote", "status", "devbox", "--request-id", "r1"}, "unexpected argument '--request-id' found"},
      {{"remote", "resolve", "devbox", "r1"},
       "the following required arguments were not provided:\n  --i-checked-remote"},
      {{"remote", "hosts", "extra"}, "unexpected argument 'extra' found"},
      {{"remote", "pending", "--json"}, "unexpected argument '--json' found"},
      {{"remote", "helper", "x"}, "unexpected argument 'x' found"},
      {{"remote", "send", "devbox", "s1", "bytes"}, "unexpected argument 'bytes' found"},
  });
}

TEST(RemoteCommandLine, HelpLeavesOutTheHiddenHelper) {
  // A bare 'remote' is a usage error, and its text must begin with the group description followed
  // by a blank line.
  const std::string alone = usage_error({"remote"});
  EXPECT_EQ(alone.rfind("Control managed sessions on another machine over authenticated SSH\n\n", 0), 0u) << alone;
  for (const char* sub : {"hosts", "add", "remove", "sessions", "new", "read", "send", "stop", "resume", "status",
                          "pending", "resolve"}) {
    EXPECT_TRUE(lists_subcommand(alone, sub)) << sub;
  }
  // Listed without a description.
  EXPECT_NE(alone.find("\n  resize\n"), std::string::npos) << alone;
  EXPECT_FALSE(lists_subcommand(alone, "helper")) << alone;
  // The find on the bare word also rules out any other mention of helper, such as inside another
  // entry's description.
  EXPECT_EQ(alone.find("helper"), std::string::npos);

  // help_page returns the text printed for an explicit --help or -h request, checked here for
  // single subcommands.
  const std::string resize = help_page({"remote", "resize", "--help"});
  EXPECT_NE(resize.find("Usage: quillhart remote resize [OPTIONS] <HOST> <SESSION> <COLS> <ROWS>\n"), std::string::npos)
      << resize;
  const std::string add = help_page({"remote", "add", "-h"});
  EXPECT_NE(add.find("--binary <BINARY>"), std::string::npos) << add;
  EXPECT_NE(add.find("[default: quillhart]"), std::string::npos) << add;
  const std::string resolve = help_page({"remote", "resolve", "-h"});
  // The leading space and the missing brackets show the flag appears in the usage line as
  // required, just before the two positionals.
  EXPECT_NE(resolve.find(" --i-checked-remote <HOST> <REQUEST_ID>\n"), std::string::npos) << resolve;
}

}  // namespace
}  // namespace qh::test
