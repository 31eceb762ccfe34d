// `quillhart attach` through the real binary, driven from a real terminal:
// replay, live output, keys, Ctrl+], window sizes, the end of the session
// and a daemon that goes away while attached.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "daemon/protocol/daemon_client.h"
#include "limits/limit_history.h"
#include "support/agent_sessions.h"
#include "support/daemon_sandbox.h"
#include "support/daemon_standin.h"
#include "support/pty_sessions.h"
#include "support/pty_terminal.h"

namespace qh::test {
namespace {

using namespace std::chrono_literals;

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Sends input to a session from a connection of the test.
void type_into(const DaemonSandbox& d, const std::string& id, const std::string& bytes) {
  DaemonClient client = d.connect();
  ASSERT_TRUE(daemon_send_input_timed(client, id, bytes).ok());
}

std::unique_ptr<PtyTerminal> attach(DaemonSandbox& d, std::vector<std::string> args, uint16_t cols = 100,
                                    uint16_t rows = 30) {
  PtyRunOptions o;
  o.args = {"attach"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.cols = cols;
  o.rows = rows;
  return start_on_terminal(d.sb(), o);
}

TEST(AttachCli, ReplaysStreamsForwardsKeysAndDetachesOnCtrlBracket) {
  DaemonSandbox d;
  d.start();
  const std::string id = d.new_session();
  type_into(d, id, "echo before-$((1+1))\n");
  ASSERT_TRUE(d.wait_output(id, "before-2"));

  auto term = attach(d, {id.substr(0, 5)});
  ASSERT_TRUE(term->wait_for("Attached to " + id.substr(0, 8) + " \xE2\x80\x94 detach with Ctrl+]"));
  // Missed output is replayed; raw mode is on while attached.
  ASSERT_TRUE(term->wait_for("before-2"));
  EXPECT_EQ(term->modes().c_lflag & ECHO, 0u);
  // Keys reach the session, its output comes back live.
  term->type("echo live-$((2+3))\r");
  ASSERT_TRUE(term->wait_for("live-5"));
  // "ab" and Ctrl+] in one read: the keys go out before the detach.
  term->type("ab\x1d");
  EXPECT_EQ(term->wait_exit(), 0) << term->output();
  EXPECT_NE(term->modes().c_lflag & ECHO, 0u);  // the terminal is restored
  EXPECT_EQ(d.info(id).state, SessionState::running());
  EXPECT_TRUE(d.wait_output(id, "$ ab"));

  // Ctrl+] alone.
  auto again = attach(d, {id});
  ASSERT_TRUE(again->wait_for("live-5"));
  again->type("\x1d");
  EXPECT_EQ(again->wait_exit(), 0) << again->output();
  EXPECT_EQ(d.info(id).state, SessionState::running());
}

// Killed from outside, attach gives the terminal back before it ends, with
// the shell's status of that signal; the session runs on.
TEST(AttachCli, ATerminationSignalEndsItAndGivesTheTerminalBack) {
  DaemonSandbox d;
  d.start();
  const std::string id = d.new_session();
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    auto term = attach(d, {id});
    ASSERT_TRUE(term->wait_for("$ "));
    ASSERT_EQ(term->modes().c_lflag & ECHO, 0u);
    const size_t mark = term->output_size();
    ASSERT_EQ(::kill(term->pid(), sig), 0);
    EXPECT_EQ(term->wait_exit(), 128 + sig) << term->output();
    EXPECT_NE(term->modes().c_lflag & ECHO, 0u);
    EXPECT_TRUE(term->wait_for("\x1b[?1049l\x1b[?47l\x1b[?25h\x1b[?7h\x1b[0m", 60s, mark)) << term->output();
    EXPECT_EQ(d.info(id).state, SessionState::running());
  }
}

// Typing "rate limited" into an agent's session shows it again (the
// terminal's echo and the agent's own) but is no usage limit; a banner the
// agent prints itself still is one.
TEST(AttachCli, WhatTheUserTypesIsNoLimitWhileTheAgentsBannerIs) {
  DaemonSandbox d;
  d.sb().env["CLAUDE_CONFIG_DIR"] = (d.sb().dir() / "claude").string();
  install_standin_program(d.sb(), "claude", {{"STANDIN_MODE", "interactive"}});
  d.start();
  const std::string id = d.new_session({"claude"});
  ASSERT_TRUE(d.wait_output(id, "ready")) << d.dump(id);
  auto term = attach(d, {id});
  ASSERT_TRUE(term->wait_for("ready"));
  term->type("rate limited\r");
  ASSERT_TRUE(term->wait_for("echo: rate limited")) << term->output();
  EXPECT_FALSE(d.info(id).last_limit.has_value());
  // The banner of `:limit`: "Error: usage limit reached, try again later".
  term->type(":limit\r");
  ASSERT_TRUE(wait_for([&] { return d.info(id).last_limit.has_value(); })) << term->output();
  EXPECT_EQ(d.info(id).last_limit->kind, LimitKind::UsageLimit);
  auto history = limit_history_read(d.sb().work());
  ASSERT_TRUE(history.ok()) << history.error().to_string();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].event.matched, "Error: usage limit reached, try again later");
  term->type("\x1d");
  EXPECT_EQ(term->wait_exit(), 0) << term->output();
}

TEST(AttachCli, FollowsTheTerminalSizeWithinAQuarterSecond) {
  DaemonSandbox d;
  d.start();
  const std::string id = d.new_session();
  auto term = attach(d, {id}, 120, 40);
  ASSERT_TRUE(term->wait_for("$ "));
  // The attach sends its size from a watcher thread of its own, so on a busy
  // machine the first keys can reach the shell before the size does.
  ASSERT_TRUE(wait_for(
      [&] {
        term->type("stty size\r");
        return term->wait_for("40 120", 300ms);
      },
      10s))
      << term->output();
  const size_t mark = term->output_size();
  term->resize(90, 25);
  // The watcher polls every 250 ms; the shell is asked again until it sees it.
  ASSERT_TRUE(wait_for(
      [&] {
        term->type("stty size\r");
        return term->wait_for("25 90", 300ms, mark);
      },
      10s));
  term->type("\x1d");
  EXPECT_EQ(term->wait_exit(), 0);
}

TEST(AttachCli, ASessionThatExitsEndsTheAttachWithItsCode) {
  DaemonSandbox d;
  d.start();
  const std::string id = d.new_session();
  auto term = attach(d, {id});
  ASSERT_TRUE(term->wait_for("$ "));
  term->type("echo last-words; exit 3\r");
  ASSERT_TRUE(term->wait_for("\r\n[quillhart] session exited (3)\r\n"));
  EXPECT_EQ(term->wait_exit(), 0);
  const std::string out = term->output();
  EXPECT_LT(out.rfind("last-words"), out.find("[quillhart] session exited (3)"));
}

TEST(AttachCli, FromOlderThanTheRingTellsTheExactGap) {
  DaemonSandbox d;
  d.start();
  const std::string id = d.new_session();
  // More than the 4 MiB ring: 5 MiB of output.
  type_into(d, id, "head -c 5242880 /dev/zero | tr '\\0' x; echo; echo done-$((4+4))\n");
  ASSERT_TRUE(wait_for([&] { return d.info(id).next_seq > 5242880 && d.dump(id).find("done-8") != std::string::npos; },
                       60s));
  const SessionInfo info = d.info(id);
  ASSERT_GT(info.first_seq, 0u);
  auto term = attach(d, {id, "--from", "0"});
  const std::string text = "\r\n[quillhart] " + std::to_string(info.first_seq) +
                           " bytes of earlier output were truncated (seq 0.." + std::to_string(info.first_seq) +
                           ")\r\n";
  ASSERT_TRUE(term->wait_for(text));
  ASSERT_TRUE(term->wait_for("done-8"));
  term->type("\x1d");
  EXPECT_EQ(term->wait_exit(), 0);
}

TEST(AttachCli, DumpPrintsTheRetainedOutputAndExits) {
  DaemonSandbox d;
  d.start();
  const std::string id = d.new_session();
  type_into(d, id, "echo dumped-$((3*3))\n");
  ASSERT_TRUE(d.wait_output(id, "dumped-9"));
  RunResult r = d.run({"attach", id, "--dump"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("dumped-9"), std::string::npos);
  EXPECT_EQ(r.err, "");  // no "Attached to", no raw mode
  // An ended session: the output, no exit text.
  type_into(d, id, "exit 4\n");
  ASSERT_TRUE(wait_for([&] { return d.info(id).state == SessionState::exited(4); }));
  RunResult ended = d.run({"attach", id, "--dump"});
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_NE(ended.out.find("dumped-9"), std::string::npos);
  EXPECT_EQ(ended.err, "");
}

TEST(AttachCli, DumpsOfAnIdleSessionLeaveNoWriterBehind) {
  DaemonSandbox d;
  d.start();
  const std::string id = d.new_session();
  ASSERT_TRUE(d.wait_output(id, "$ "));
  const pid_t daemon = d.daemon_pid();
  auto fds = [&] {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/fd");
         it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  };
  auto threads = [&] {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/task");
         it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  };
  (void)d.dump(id);
  ASSERT_TRUE(wait_for([&] { return threads() <= 6; }, 60s)) << threads();
  const size_t fds_before = fds();
  const size_t threads_before = threads();
  for (int i = 0; i < 30; ++i) ASSERT_NE(d.dump(id).find("$ "), std::string::npos);
  // Each dump's writer ends with its connection, idle session or not.
  EXPECT_TRUE(wait_for([&] { return fds() <= fds_before && threads() <= threads_before; }, 60s))
      << fds() << " descriptors, " << threads() << " threads";
}

TEST(AttachCli, AfterADaemonRestartGoesOnFromTheLastByteShown) {
  DaemonSandbox d;
  d.start();
  const std::string id = d.new_session();
  auto term = attach(d, {id});
  ASSERT_TRUE(term->wait_for("$ "));
  term->type("echo once-$((5+6))\r");
  ASSERT_TRUE(term->wait_for("once-11"));
  d.kill_daemon();
  d.start();
  // The session came back interrupted: nothing new, then its end.
  ASSERT_TRUE(term->wait_for("\r\n[quillhart] session exited (unknown)\r\n"));
  EXPECT_EQ(term->wait_exit(), 0);
  EXPECT_EQ(count_of(term->output(), "once-11"), 1u);
}

TEST(AttachCli, LosingTheDaemonForGoodFailsWithTheLastError) {
  DaemonSandbox d;
  d.start();
  const std::string id = d.new_session();
  auto term = attach(d, {id});
  ASSERT_TRUE(term->wait_for("$ "));
  d.kill_daemon();
  // Twenty attempts 150 ms apart, then the last error, status 1.
  EXPECT_EQ(term->wait_exit(30s), 1);
  EXPECT_NE(term->output().find("quillhart: quillhart daemon is not running"), std::string::npos) << term->output();
  EXPECT_NE(term->modes().c_lflag & ECHO, 0u);
}

TEST(AttachCli, ANameThatMatchesNothingFailsBeforeTheTerminalIsTouched) {
  DaemonSandbox d;
  RunResult none = d.run({"attach", "abc"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "quillhart: quillhart daemon is not running\n");
  d.start();
  RunResult unknown = d.run({"attach", "abc"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "quillhart: no daemon session matches abc\n");
}

// A daemon that answers every attach with these lines and then closes.
struct ClosingDaemon {
  explicit ClosingDaemon(const DaemonSandbox& d, std::vector<std::string> lines)
      : standin(d.paths(), options(d, std::move(lines))) {}
  static DaemonStandin::Options options(const DaemonSandbox& d, std::vector<std::string> lines) {
    DaemonStandin::Options o;
    o.sessions = {daemon_session(kId, std::nullopt, d.sb().work())};
    o.attach_reply = std::move(lines);
    return o;
  }
  static constexpr const char* kId = "0f3c2b1a-0000-4000-8000-000000000001";
  DaemonStandin standin;
};

TEST(AttachCli, ADumpCutShortFailsWithTheErrorThatEndedIt) {
  DaemonSandbox d;
  ClosingDaemon daemon(d, {R"({"type":"attached","gap":null,"replay_end":10})",
                           R"({"type":"output","seq":0,"data":"cGFydA=="})"});
  RunResult r = d.run({"attach", "0f3c", "--dump"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "part");
  EXPECT_EQ(r.err, "quillhart: daemon closed the connection\n");
}

TEST(AttachCli, TwentyLostConnectionsWithoutProgressFailWithTheLastError) {
  DaemonSandbox d;
  ClosingDaemon daemon(d, {R"({"type":"attached","gap":null,"replay_end":0})", R"({"type":"live"})"});
  auto term = attach(d, {"0f3c"});
  EXPECT_EQ(term->wait_exit(30s), 1) << term->output();
  // The program has ended, but what it wrote last may not have been read
  // off the terminal yet: the error line is waited for, to its end.
  ASSERT_TRUE(term->wait_for("quillhart: ")) << term->output();
  ASSERT_TRUE(term->wait_for("\n", 30s, term->output().find("quillhart: "))) << term->output();
  // The stand-in closes as soon as it has written; a resize the client sent
  // meanwhile is unread then, and the kernel may reset the connection rather
  // than end it. Either way the last connection's own error is the one shown.
  const std::string out = term->output();
  EXPECT_TRUE(out.find("quillhart: daemon closed the connection") != std::string::npos ||
              out.find("quillhart: Connection reset by peer") != std::string::npos)
      << out;
  size_t attaches = 0;
  for (const auto& type : daemon.standin.requests()) attaches += type == "attach" ? 1 : 0;
  EXPECT_EQ(attaches, 21u);
}

}  // namespace
}  // namespace qh::test
