#include "daemon/server/daemon_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/protocol/daemon_client.h"
#include "support/daemon_standin.h"
#include "support/pty_sessions.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace qh {
namespace {

using namespace std::chrono_literals;
using test::DaemonStandin;

TEST(ConnectOrStartDaemon, ARunningDaemonThatRefusesIsNotStartedAgain) {
  test::TempDir tmp;
  const DaemonPaths paths = daemon_paths_in(tmp.path());
  // Starting the program would create the file started; the check at the end shows that none of
  // the three replies led to a start.
  const std::vector<std::string> touch = {"-c", "touch " + (tmp / "started").string()};
  {
    DaemonStandin::Options o;
    o.hello_reply = R"({"type":"error","message":"daemon speaks protocol v3, this build speaks v2"})";
    DaemonStandin daemon(paths, o);
    auto r = connect_or_start_daemon(paths, "/bin/sh", touch);
    ASSERT_FALSE(r.ok());
    // A protocol refusal is passed on with advice appended to it.
    EXPECT_EQ(r.error().to_string(), "daemon speaks protocol v3, this build speaks v2; restart the daemon");
  }
  {
    DaemonStandin::Options o;
    o.hello_reply = R"({"type":"error","message":"daemon rejected the auth token"})";
    DaemonStandin daemon(paths, o);
    auto r = connect_or_start_daemon(paths, "/bin/sh", touch);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_daemon_error(DaemonError::Kind::Unauthorized)) << r.error().to_string();
  }
  {
    DaemonStandin daemon(paths, {});
    auto r = connect_or_start_daemon(paths, "/bin/sh", touch);
    ASSERT_TRUE(r.ok());
    // A plain ok connects to the running daemon, and the false result means this call did not
    // start one.
    EXPECT_FALSE(*r);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "started"));
}

// A socket that takes the connection but never answers the hello (a daemon
// that died a moment ago, its socket not yet closed) is no daemon: the start
// goes on, and its own daemon is what waits for the dead one's lock.
TEST(ConnectOrStartDaemon, ASocketThatNeverAnswersTheHelloIsNoDaemonAndTheStartGoesOn) {
  test::TempDir tmp;
  const DaemonPaths paths = daemon_paths_in(tmp.path());
  DaemonStandin::Options o;
  o.hello_stall = true;
  DaemonStandin daemon(paths, o);
  // The start goes on and the script creates its file, but no daemon ever answers, so the call
  // still fails.
  auto r = connect_or_start_daemon(paths, "/bin/sh", {"-c", "touch " + (tmp / "started").string()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "daemon did not start; see " + paths.log.string());
  EXPECT_TRUE(std::filesystem::exists(tmp / "started"));
}

TEST(ConnectOrStartDaemon, AProgramThatEndsWithoutADaemonIsGivenFiveSeconds) {
  test::TempDir tmp;
  const DaemonPaths paths = daemon_paths_in(tmp.path());
  // A token without a socket: not running.
  std::filesystem::create_directories(paths.dir);
  // A token file alone, with no socket, does not count as a running daemon.
  std::ofstream(paths.token) << "stale";
  const auto start = std::chrono::steady_clock::now();
  auto r = connect_or_start_daemon(paths, "/bin/sh", {"-c", "echo from-the-child; exit 1"});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "daemon did not start; see " + paths.log.string());
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 15s);
  struct stat st {};
  ASSERT_EQ(::stat(paths.log.c_str(), &st), 0);
  // The log the child writes to is created with owner-only read and write, mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream log(paths.log);
  std::string line;
  std::getline(log, line);
  // The child's standard output lands in the log.
  EXPECT_EQ(line, "from-the-child");

  // A program that cannot be run fails at once, with a message of its own.
  auto missing = connect_or_start_daemon(paths, tmp / "no-such-program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().to_string().starts_with("could not start quillhart daemon: "))
      << missing.error().to_string();
}

// A start that fails repeats the last error line its program wrote, with
// control characters shown escaped; lines the log held before are another
// start's.
TEST(ConnectOrStartDaemon, AFailedStartRepeatsTheLastErrorItsProgramWrote) {
  struct Case {
    const char* name;
    std::string earlier_log;
    std::string script;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"the last of two", "", "printf 'quillhart: first\\nnoise\\nquillhart: bad \\033[2J file\\nmore\\n'; exit 1",
       ": bad \\u{1b}[2J file"},
      {"none of its own", "quillhart: an earlier failure\n", "echo starting; exit 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const DaemonPaths paths = daemon_paths_in(tmp.path());
    std::filesystem::create_directories(paths.dir);
    std::ofstream(paths.log) << c.earlier_log;
    auto r = connect_or_start_daemon(paths, "/bin/sh", {"-c", c.script});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "daemon did not start" + c.cause + "; see " + paths.log.string());
  }
}

TEST(ConnectOrStartDaemon, ADaemonStillLoadingIsWaitedForWhileItsProcessLives) {
  test::TempDir tmp;
  test::ScopedEnv home("QUILLHART_HOME", (tmp / "data").string());
  const DaemonPaths paths = daemon_paths_in(tmp / "data");
  // Seven seconds before it listens, as a daemon loading many records might.
  const std::string program = std::string("sleep 7; exec ") + qh::test::quillhart_binary() + " daemon run";
  const auto start = std::chrono::steady_clock::now();
  auto r = connect_or_start_daemon(paths, "/bin/sh", {"-c", program});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // true means this call started the daemon.
  EXPECT_TRUE(*r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 7s);
  auto client = daemon_connect(paths);
  ASSERT_TRUE(client.ok());
  // Shutting the daemon down and waiting for its socket to go leaves nothing running after the
  // test.
  EXPECT_TRUE(daemon_request_expect_ok(*client, request::Shutdown{}).ok());
  EXPECT_TRUE(test::wait_for([&] { return !std::filesystem::exists(paths.socket); }));
}

}  // namespace
}  // namespace qh
