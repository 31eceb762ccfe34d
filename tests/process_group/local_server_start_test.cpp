// Starting a background server process and waiting for it, with /bin/sh
// standing in for the server and a file it writes standing in for its socket.

#include "process_group/local_server_start.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "process_group/child_command.h"
#include "support/pty_sessions.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ServerStartOutcome::Kind;

// A shell that notes its pid in `pid` first, then runs `script`.
ChildCommand shell(const test::TempDir& tmp, const std::string& script) {
  ChildCommand command("/bin/sh");
  command.arg("-c").arg("echo $$ > " + (tmp / "pid").string() + "; " + script);
  return command;
}

pid_t pid_in(const test::TempDir& tmp) {
  std::ifstream in(tmp / "pid");
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// Ends a started shell that is still there, once it has noted its pid; it
// leads a session of its own, so its group is signalled.
void end_started(const test::TempDir& tmp) {
  ASSERT_TRUE(test::wait_for([&] { return pid_in(tmp) > 0; }));
  (void)::kill(-pid_in(tmp), SIGKILL);
}

TEST(StartServerAndWait, ReadyOnceTheProbeAnswersWithTheProcessInASessionOfItsOwn) {
  test::TempDir tmp;
  const fs::path ready = tmp / "ready";
  auto outcome = start_server_and_wait(shell(tmp, "touch " + ready.string() + "; exec sleep 60"),
                                       [&] { return fs::exists(ready); }, {30s, std::nullopt, 50ms});
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(outcome->kind, Kind::Ready);
  const pid_t pid = pid_in(tmp);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getsid(pid), pid);
  end_started(tmp);
}

TEST(StartServerAndWait, AnExitEndsTheWaitAtOnceUnlessAnotherServerIsStillLookedFor) {
  struct LocalServerStartCase {
    std::string name;
    std::optional<std::chrono::milliseconds> after_exit;
    Kind expect;
  };
  const std::vector<LocalServerStartCase> cases = {
      // The scheduler's way: its exit is the answer, with its status.
      {"no grace", std::nullopt, Kind::Exited},
      // The daemon's way: the loser of two starts exits while the winner is
      // still coming up.
      {"grace", 30s, Kind::Ready},
      {"grace that runs out", 200ms, Kind::Exited},
  };
  for (const LocalServerStartCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path gone = tmp / "gone";
    int probes_after_exit = 0;
    // The other server answers on the third look after the exit, unless the
    // wait has ended by then; the grace that runs out never sees it.
    const auto ready = [&] {
      if (!fs::exists(gone)) return false;
      ++probes_after_exit;
      return c.expect == Kind::Ready && probes_after_exit >= 3;
    };
    const auto start = std::chrono::steady_clock::now();
    auto outcome = start_server_and_wait(shell(tmp, "touch " + gone.string() + "; exit 3"), ready,
                                         {30s, c.after_exit, 20ms});
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_EQ(outcome->kind, c.expect);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    if (c.expect == Kind::Exited) {
      ASSERT_TRUE(outcome->exit_status.has_value());
      EXPECT_TRUE(WIFEXITED(*outcome->exit_status));
      EXPECT_EQ(WEXITSTATUS(*outcome->exit_status), 3);
      // Reaped, not left a zombie: the id names nothing any more.
      EXPECT_EQ(::kill(pid_in(tmp), 0), -1);
      EXPECT_EQ(errno, ESRCH);
    }
  }
}

TEST(StartServerAndWait, AProcessThatNeverAnswersTimesOut) {
  test::TempDir tmp;
  const auto start = std::chrono::steady_clock::now();
  auto outcome = start_server_and_wait(shell(tmp, "exec sleep 60"), [] { return false; }, {300ms, 10s, 50ms});
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->kind, Kind::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(outcome->exit_status.has_value());
  end_started(tmp);
}

TEST(StartServerAndWait, AProgramThatCannotStartIsTheChildRunnersError) {
  test::TempDir tmp;
  bool probed = false;
  auto outcome = start_server_and_wait(ChildCommand((tmp / "no-such-program").string()), [&] {
    probed = true;
    return false;
  }, {});
  EXPECT_FALSE(outcome.ok());
  EXPECT_FALSE(probed);
}

}  // namespace
}  // namespace qh
