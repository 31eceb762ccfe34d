/*
 * Tests the daemon client. It covers where the daemon's files lie, how `daemon_connect` reads and
 * trims the token, says hello and keeps each refusal's kind, and how `daemon_connect_found_none`
 * separates no answering daemon from one that answered. It also covers `daemon_read_response` at
 * end of stream, oversize frames and time-outs, bounds that end with their read, and timed input
 * that restores the caller's limits. `DaemonStandin` plays a daemon on the real socket path, while
 * `PairedClient` gives byte-level control over one end of a socket pair.
 */
#include "daemon/protocol/daemon_client.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <thread>

#include "core/data_home.h"
#include "core/fd_io.h"
#include "support/daemon_standin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using test::DaemonStandin;
using test::daemon_session;

// A client over one end of a socket pair, the other end played by the test.
struct PairedClient {
  // The client gets the socket end and a duplicate of it numbered 3 or higher. SIGPIPE is ignored,
  // so writing to a closed peer returns EPIPE instead of ending the test process.
  PairedClient() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = UniqueFd(fds[1]);
    client.emplace(UniqueFd(fds[0]), UniqueFd(::fcntl(fds[0], F_DUPFD_CLOEXEC, 3)));
    std::signal(SIGPIPE, SIG_IGN);
  }
  UniqueFd peer;
  std::optional<DaemonClient> client;
};

TEST(DaemonPaths, LieInTheDaemonFolderOfTheDataHome) {
  test::TempDir tmp;
  test::ScopedEnv home("QUILLHART_HOME", (tmp / "qh").string());
  // All five paths lie in the `daemon` folder of the data home.
  const DaemonPaths p = daemon_paths_in(quillhart_home_dir());
  EXPECT_EQ(p.dir, tmp / "qh" / "daemon");
  EXPECT_EQ(p.socket, tmp / "qh" / "daemon" / "daemon.sock");
  EXPECT_EQ(p.token, tmp / "qh" / "daemon" / "daemon.token");
  EXPECT_EQ(p.pid, tmp / "qh" / "daemon" / "daemon.pid");
  EXPECT_EQ(p.log, tmp / "qh" / "daemon" / "daemon.log");
}

TEST(DaemonConnect, WithoutTokenOrListenerTheDaemonIsNotRunning) {
  test::TempDir tmp;
  const DaemonPaths paths = daemon_paths_in(tmp.path());
  auto no_token = daemon_connect(paths);
  ASSERT_FALSE(no_token.ok());
  EXPECT_TRUE(no_token.error().is_daemon_error(DaemonError::Kind::NotRunning));
  // With no token file, connecting stops at once as not running.
  EXPECT_EQ(no_token.error().to_string(), "quillhart daemon is not running");

  // A token without any listener is still not running.
  tmp.write("daemon/daemon.token", "abc\n");
  auto no_socket = daemon_connect(paths);
  ASSERT_FALSE(no_socket.ok());
  EXPECT_TRUE(no_socket.error().is_daemon_error(DaemonError::Kind::NotRunning));
}

TEST(DaemonConnect, ProvesTheTrimmedTokenAndListsSessions) {
  test::TempDir tmp;
  const DaemonPaths paths = daemon_paths_in(tmp.path());
  DaemonStandin::Options o;
  // The surrounding spaces and newline have to be trimmed before the token is proven.
  o.token = "  secret-token\n";
  o.sessions = {daemon_session("s1", AgentKind::Codex, "/work/p")};
  DaemonStandin daemon(paths, o);

  auto client = daemon_connect(paths);
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  // Once proven, reads wait without a limit until a caller sets one.
  EXPECT_EQ(*socket_receive_limit(client->socket_fd()), std::nullopt);
  auto sessions = daemon_list_sessions(*client);
  ASSERT_TRUE(sessions.ok()) << sessions.error().to_string();
  EXPECT_EQ(*sessions, o.sessions);
  // Connecting sends exactly a hello, and listing then sends one list request.
  EXPECT_EQ(daemon.requests(), (std::vector<std::string>{"hello", "list"}));
}

TEST(DaemonConnect, RefusedHandshakesKeepTheirKind) {
  struct DaemonClientCase {
    std::string reply;
    DaemonError expected;
  };
  // A version follows `v` and may carry a `+`. A missing, non-digit or overflowing number leaves
  // the refusal as a remote error with its message kept whole.
  const std::vector<DaemonClientCase> cases = {
      {R"({"type":"error","message":"daemon rejected the auth token"})", DaemonError::unauthorized()},
      {R"({"type":"error","message":"daemon speaks protocol v3, this build speaks v2"})",
       DaemonError::version_mismatch(3)},
      {R"({"type":"error","message":"daemon speaks protocol v+7"})", DaemonError::version_mismatch(7)},
      {R"({"type":"error","message":"daemon speaks protocol vX, nope"})",
       DaemonError::remote("daemon speaks protocol vX, nope")},
      {R"({"type":"error","message":"daemon speaks protocol v"})", DaemonError::remote("daemon speaks protocol v")},
      {R"({"type":"error","message":"daemon speaks protocol v99999999999"})",
       DaemonError::remote("daemon speaks protocol v99999999999")},
      {R"({"type":"error","message":"busy"})", DaemonError::remote("busy")},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    const DaemonPaths paths = daemon_paths_in(tmp.path());
    DaemonStandin::Options o;
    o.hello_reply = c.reply;
    DaemonStandin daemon(paths, o);
    auto client = daemon_connect(paths);
    ASSERT_FALSE(client.ok()) << c.reply;
    ASSERT_TRUE(client.error().daemon_error().has_value()) << client.error().to_string();
    EXPECT_EQ(*client.error().daemon_error(), c.expected) << c.reply;
  }
}

TEST(DaemonConnect, AReplyOfTheWrongKindIsNamedInItsDiagnosticForm) {
  test::TempDir tmp;
  const DaemonPaths paths = daemon_paths_in(tmp.path());
  DaemonStandin::Options o;
  o.hello_reply = R"({"type":"exited","code":3})";
  DaemonStandin daemon(paths, o);
  auto client = daemon_connect(paths);
  ASSERT_FALSE(client.ok());
  EXPECT_FALSE(client.error().daemon_error().has_value());
  // A reply of the wrong kind is no `DaemonError` and is named in its diagnostic form.
  EXPECT_EQ(client.error().to_string(), "unexpected daemon response: Exited { code: Some(3) }");
}

// A daemon that has just died may still take a connection and then drop it
// unanswered: that, like nobody listening, means no daemon answers. An
// answer, even a refusal, means one does.
TEST(DaemonConnectFoundNone, AConnectionEndedBeforeTheAnswerIsNoDaemonAndARefusalIsOne) {
  using HangUp = DaemonStandin::HelloHangUp;
  // The error of a connection against a stand-in set up so.
  const auto connect_to = [](DaemonStandin::Options o) {
    test::TempDir tmp;
    const DaemonPaths paths = daemon_paths_in(tmp.path());
    DaemonStandin daemon(paths, std::move(o));
    auto client = daemon_connect(paths);
    // A success is turned into an error, so every case yields a value to classify.
    return client.ok() ? AppError("connected") : std::move(client).error();
  };
  const auto hanging_up = [&](HangUp how) {
    DaemonStandin::Options o;
    o.hello_hang_up = how;
    return connect_to(o);
  };
  const auto replying = [&](std::string reply) {
    DaemonStandin::Options o;
    o.hello_reply = std::move(reply);
    return connect_to(o);
  };
  struct Case {
    const char* name;
    std::function<AppError()> error;
    int os_error;  // what the connection ran into, when the system told it
    bool none;
  };
  // An `os_error` of 0 means the case does not check the system error.
  const std::vector<Case> cases = {
      {"nobody listening", [] { return AppError::from_daemon(DaemonError::not_running()); }, 0, true},
      {"reset with the hello unread", [&] { return hanging_up(HangUp::Unread); }, ECONNRESET, true},
      {"end of the stream after the hello", [&] { return hanging_up(HangUp::AfterReading); }, 0, true},
      {"end of the stream inside the answer", [&] { return hanging_up(HangUp::InsideReply); }, 0, true},
      {"broken pipe when saying hello",
       [] {
         PairedClient p;
         // The peer is closed before the hello, so the write fails with EPIPE.
         p.peer.reset();
         Status sent = p.client->write_request(request::Hello{"t", kDaemonProtocolVersion});
         return sent.ok() ? AppError("sent") : std::move(sent).error();
       },
       EPIPE, true},
      {"time-out waiting for the answer",
       [] {
         PairedClient p;
         // With a 20 ms limit and a silent peer, the read ends in ETIMEDOUT.
         EXPECT_TRUE(socket_set_receive_limit(p.client->socket_fd(), std::chrono::milliseconds(20)).ok());
         auto r = daemon_read_response(*p.client);
         return r.ok() ? AppError("answered") : std::move(r).error();
       },
       ETIMEDOUT, true},
      {"token refused", [&] { return replying(R"({"type":"error","message":"daemon rejected the auth token"})"); },
       0, false},
      {"version refused",
       [&] { return replying(R"({"type":"error","message":"daemon speaks protocol v3, this build speaks v2"})"); },
       0, false},
      {"another error reply", [&] { return replying(R"({"type":"error","message":"busy"})"); }, 0, false},
      {"a reply of the wrong kind", [&] { return replying(R"({"type":"exited","code":3})"); }, 0, false},
      {"a reply that is no JSON", [&] { return replying("hello?"); }, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError error = c.error();
    if (c.os_error != 0) {
      EXPECT_EQ(error.os_error(), c.os_error) << error.to_string();
    }
    // Only a failure before any answer counts as no daemon; any reply, even garbage, means one
    // answered.
    EXPECT_EQ(daemon_connect_found_none(error), c.none) << error.to_string();
  }
}

TEST(DaemonListSessions, ErrorAndWrongRepliesAreErrors) {
  // Both an error reply and a bare ok in answer to a list request fail the listing.
  for (auto mode : {DaemonStandin::ListReply::Error, DaemonStandin::ListReply::Ok}) {
    test::TempDir tmp;
    const DaemonPaths paths = daemon_paths_in(tmp.path());
    DaemonStandin::Options o;
    o.list = mode;
    DaemonStandin daemon(paths, o);
    auto client = daemon_connect(paths);
    ASSERT_TRUE(client.ok()) << client.error().to_string();
    auto sessions = daemon_list_sessions(*client);
    ASSERT_FALSE(sessions.ok());
    EXPECT_EQ(sessions.error().to_string(),
              mode == DaemonStandin::ListReply::Error ? "list refused" : "unexpected daemon response: Ok");
  }
}

TEST(DaemonReadResponse, EndsOfStreamAreTold) {
  {
    PairedClient p;
    // A close with nothing sent reads as the daemon closing the connection.
    p.peer.reset();
    auto r = daemon_read_response(*p.client);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "daemon closed the connection");
  }
  {
    PairedClient p;
    ASSERT_TRUE(write_all(p.peer.get(), "{\"type\":\"o").ok());
    // A close partway through a frame reads as an unexpected end of file instead.
    p.peer.reset();
    auto r = daemon_read_response(*p.client);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "unexpected end of file");
  }
}

TEST(DaemonReadResponse, AnOverlongLineIsFrameTooLarge) {
  PairedClient p;
  // A frame of `kDaemonFrameLimit` bytes may not fit in the socket buffer, so it is written from
  // another thread while the reader drains it. Exactly that many bytes with no newline already
  // counts as too large.
  std::thread writer([&] {
    (void)write_all(p.peer.get(), std::string(kDaemonFrameLimit, 'x'));
  });
  auto r = daemon_read_response(*p.client);
  writer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_daemon_error(DaemonError::Kind::FrameTooLarge));
}

TEST(DaemonReadResponse, ASilentDaemonRunsIntoTheReceiveLimitAsATimeOut) {
  PairedClient p;
  ASSERT_TRUE(socket_set_receive_limit(p.client->socket_fd(), std::chrono::milliseconds(50)).ok());
  auto r = daemon_read_response(*p.client);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_error(), ETIMEDOUT);
}

// The bound of a bounded read is that read's alone: once it has passed, a
// later read on the connection still waits for its answer.
TEST(DaemonReadResponseBy, TheBoundEndsWithItsRead) {
  PairedClient p;
  ASSERT_TRUE(write_all(p.peer.get(), "{\"type\":\"ok\"}\n").ok());
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The answer is already waiting, so the read returns well within its one-second bound.
  auto bounded = daemon_read_response_by(*p.client, bound);
  ASSERT_TRUE(bounded.ok()) << bounded.error().to_string();
  // What is tested is the bound having passed: the wait is for that moment.
  std::this_thread::sleep_until(bound + std::chrono::milliseconds(1));
  ASSERT_TRUE(write_all(p.peer.get(), "{\"type\":\"ok\"}\n").ok());
  // No limit is left from the bounded read, so this read waits until the answer comes.
  auto later = daemon_read_response(*p.client);
  ASSERT_TRUE(later.ok()) << later.error().to_string();
  EXPECT_TRUE(std::holds_alternative<response::Ok>(*later));
}

TEST(DaemonRequestExpectOk, OkIsSuccessAndAnErrorReplyIsRemote) {
  PairedClient p;
  // Two replies are queued, and each call consumes one: the ok succeeds and the error becomes a
  // remote error.
  ASSERT_TRUE(write_all(p.peer.get(), "{\"type\":\"ok\"}\n{\"type\":\"error\",\"message\":\"no\"}\n").ok());
  EXPECT_TRUE(daemon_request_expect_ok(*p.client, request::Detach{}).ok());
  auto second = daemon_request_expect_ok(*p.client, request::Detach{});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().daemon_error(), DaemonError::remote("no"));
}

TEST(DaemonSendInputTimed, ADaemonThatNeverAnswersTimesOutAndTheOldLimitsStay) {
  test::TempDir tmp;
  const DaemonPaths paths = daemon_paths_in(tmp.path());
  DaemonStandin::Options o;
  o.input = DaemonStandin::InputReply::Stall;
  DaemonStandin daemon(paths, o);
  auto client = daemon_connect(paths);
  ASSERT_TRUE(client.ok());
  // The caller's own receive limit, which the timed send must put back afterwards.
  ASSERT_TRUE(socket_set_receive_limit(client->socket_fd(), std::chrono::milliseconds(2000)).ok());
  const auto start = std::chrono::steady_clock::now();
  Status sent = daemon_send_input_timed(*client, "s1", "keys");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().os_error(), ETIMEDOUT) << sent.error().to_string();
  // At least 4.5 s pass although the caller's limit is 2 s, so the timed send waits on its own
  // limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  EXPECT_EQ(*socket_receive_limit(client->socket_fd()), std::chrono::milliseconds(2000));
  // The receive limit is back at 2000 ms and the send limit is still unset.
  EXPECT_EQ(*socket_send_limit(client->socket_fd()), std::nullopt);
  // The keys reach the daemon once even though no answer ever comes.
  EXPECT_EQ(daemon.inputs(), (std::vector<std::string>{"keys"}));
}

}  // namespace
}  // namespace qh
