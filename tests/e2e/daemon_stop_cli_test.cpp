// `quillhart daemon stop` against a real daemon caught at one moment of its
// end, or of the stop's own steps: the daemon paused after the hello, a
// daemon that takes a while to go, a daemon starting while the stop removes
// what a dead one left.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "core/files.h"
#include "daemon/server/daemon_files.h"
#include "process_group/child_command.h"
#include "process_group/proc_scan.h"
#include "support/daemon_sandbox.h"
#include "support/held_call.h"
#include "support/logged_child.h"
#include "support/pty_sessions.h"
#include "support/run_binary.h"
#include "support/thread_exit_hold.h"

namespace qh::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kNotStopped = "quillhart: daemon did not stop within 5 seconds\n";

// The held program's environment on top of the sandbox's.
std::map<std::string, std::string> held_env(const DaemonSandbox& d, const HeldCall& held) {
  const auto asan = d.sb().env.find("ASAN_OPTIONS");
  return held.env(asan != d.sb().env.end() ? asan->second : "");
}

// `daemon run` started by the test, held where `held` says.
ChildCommand daemon_run(const DaemonSandbox& d, const HeldCall& held) {
  ChildCommand command(quillhart_binary());
  command.env_clear();
  for (const auto& [name, value] : d.sb().env) command.env_set(name, value);
  for (const auto& [name, value] : held_env(d, held)) command.env_set(name, value);
  command.args({"daemon", "run"}).current_dir(d.sb().work()).stdin_mode(Stdio::Null).stdout_mode(Stdio::Null);
  command.grouping(ProcessGrouping::NewSession);
  return command;
}

// Waits until a daemon the test started answers `daemon status`.
bool answers_status(const DaemonSandbox& d) {
  return wait_for([&] { return d.run({"daemon", "status"}).out.starts_with("Daemon running"); });
}

// `daemon stop` run on a thread of the test, with `env` added to the
// sandbox's; its run has the sandbox's time limit as its hang guard.
class StopRun {
 public:
  explicit StopRun(const DaemonSandbox& d, std::map<std::string, std::string> env = {}) {
    RunOptions o;
    o.args = {"daemon", "stop"};
    o.env = std::move(env);
    thread_ = std::thread([this, &d, o] {
      result_ = d.sb().run(o);
      done_.store(true);
    });
  }
  ~StopRun() {
    if (thread_.joinable()) thread_.join();
  }
  StopRun(const StopRun&) = delete;
  StopRun& operator=(const StopRun&) = delete;

  bool done() const { return done_.load(); }
  const RunResult& result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  RunResult result_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The stop said "Daemon stopped", and the daemon it stopped ended well.
void expect_stopped(StopRun& stop, LoggedChild& daemon) {
  const RunResult& r = stop.result();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Daemon stopped\n");
  const std::optional<int> status = daemon.wait_exit(60s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << daemon.log();
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Whatever happens in a test, the stop held at its request and the daemon
// paused, if any, go on before the stop's run is waited for and the sandbox
// ends the daemon.
struct GoOn {
  HeldCall& held;
  pid_t paused = -1;
  ~GoOn() {
    held.release();
    if (paused > 0) ::kill(paused, SIGCONT);
  }
};

// A daemon paused right after it has answered the hello (a frozen cgroup, a
// debugger, SIGSTOP) never answers the shutdown request: the stop gives up
// on it at the stop's deadline as on a daemon that does not go.
TEST(DaemonStopCli, ADaemonPausedAfterTheHelloIsReportedAsNotStopped) {
  DaemonSandbox d;
  d.start();
  const pid_t daemon = d.daemon_pid();
  ASSERT_GT(daemon, 0);
  HeldCall before_shutdown({.call = "write", .name = R"({"type":"shutdown")"});
  StopRun stop(d, held_env(d, before_shutdown));
  const GoOn go_on{before_shutdown, daemon};
  ASSERT_GT(before_shutdown.wait_held(), 0);
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  ASSERT_TRUE(wait_for([&] { return all_threads_stopped(daemon); }));
  before_shutdown.release();
  const RunResult& r = stop.result();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kNotStopped);
  // Let go, the daemon reads the request it was sent and goes, though the
  // stop that asked is no longer there for its answer.
  ASSERT_EQ(::kill(daemon, SIGCONT), 0);
  EXPECT_TRUE(wait_for([&] { return !process_alive(daemon); }, 60s));
}

// A daemon that takes longer than a second to go after it has answered the
// shutdown request, but less than five, has stopped. It is held removing
// its pid file, its last file, until the stop has waited past a second and a
// half: a lower bound, not a budget.
TEST(DaemonStopCli, ADaemonThatTakesSecondsToGoHasStopped) {
  DaemonSandbox d;
  // The first removal of daemon.pid is the start's, of any old one.
  HeldCall on_its_way_out({.call = "unlink", .name = "daemon.pid", .skip = 1});
  ChildCommand command = daemon_run(d, on_its_way_out);
  LoggedChild daemon(command, "daemon run");
  ASSERT_TRUE(answers_status(d)) << daemon.log();
  StopRun stop(d);
  ASSERT_GT(on_its_way_out.wait_held(), 0) << daemon.log();
  const auto held_at = Clock::now();
  wait_for([&] { return stop.done() || Clock::now() - held_at >= 1500ms; });
  on_its_way_out.release();
  expect_stopped(stop, daemon);
}

// The stop's two limits each have their own start: a daemon that takes more
// than half of the five seconds to answer the shutdown request, and then
// more than half of them to go, has stopped though both together take
// longer. It is paused before it reads the request, and held removing its
// pid file once it has answered, each until the stop has waited
// kHalfTheWait past that moment: lower bounds, not budgets.
TEST(DaemonStopCli, ADaemonSlowToAnswerAndThenSlowToGoHasStopped) {
  constexpr auto kHalfTheWait = 2600ms;
  DaemonSandbox d;
  // The first removal of daemon.pid is the start's, of any old one.
  HeldCall on_its_way_out({.call = "unlink", .name = "daemon.pid", .skip = 1});
  ChildCommand command = daemon_run(d, on_its_way_out);
  LoggedChild daemon(command, "daemon run");
  ASSERT_TRUE(answers_status(d)) << daemon.log();
  HeldCall before_shutdown({.call = "write", .name = R"({"type":"shutdown")"});
  StopRun stop(d, held_env(d, before_shutdown));
  const GoOn go_on{before_shutdown, daemon.pid()};
  ASSERT_GT(before_shutdown.wait_held(), 0) << daemon.log();
  daemon.signal(SIGSTOP);
  ASSERT_TRUE(wait_for([&] { return all_threads_stopped(daemon.pid()); }));
  before_shutdown.release();
  const auto asked_at = Clock::now();
  wait_for([&] { return stop.done() || Clock::now() - asked_at >= kHalfTheWait; });
  daemon.signal(SIGCONT);
  ASSERT_GT(on_its_way_out.wait_held(), 0) << daemon.log();
  const auto answered_by = Clock::now();
  wait_for([&] { return stop.done() || Clock::now() - answered_by >= kHalfTheWait; });
  on_its_way_out.release();
  expect_stopped(stop, daemon);
}

// A daemon that dies as it is asked to stop is reported with the system's
// words for the broken connection, not as one that did not stop: killed
// while it has not read the request, it resets the connection; dead before
// the request is sent, the request meets a broken pipe. It is held once it
// has answered the stop's hello, so that nothing of the request is read.
TEST(DaemonStopCli, ADaemonThatDiesAsItIsAskedToStopIsReportedInTheSystemsWords) {
  struct Case {
    const char* name;
    bool request_sent;  // the daemon is killed once the request was written
    const char* err;
  };
  const Case cases[] = {
      {"killed with the request unread", true, "quillhart: Connection reset by peer\n"},
      {"dead before the request is sent", false, "quillhart: Broken pipe\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonSandbox d;
    // The first answer to a hello is the status's below.
    HeldCall answered_hello({.call = "write", .name = R"({"type":"ok")", .after = true, .skip = 1});
    ChildCommand command = daemon_run(d, answered_hello);
    LoggedChild daemon(command, "daemon run");
    ASSERT_TRUE(answers_status(d)) << daemon.log();
    HeldCall asking({.call = "write", .name = R"({"type":"shutdown")", .after = c.request_sent});
    StopRun stop(d, held_env(d, asking));
    const GoOn go_on{asking};
    ASSERT_GT(answered_hello.wait_held(), 0) << daemon.log();
    ASSERT_GT(asking.wait_held(), 0) << daemon.log();
    daemon.signal(SIGKILL);
    ASSERT_TRUE(daemon.wait_exit(60s).has_value());
    asking.release();
    const RunResult& r = stop.result();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A daemon that died on its way out leaves its socket, token and pid file;
// the stop removes them holding daemon.lock, so that a daemon starting
// meanwhile waits for the lock and then writes its own, which stay.
TEST(DaemonStopCli, ADaemonStartingWhileTheStopRemovesADeadOnesFilesKeepsItsOwn) {
  DaemonSandbox d;
  const DaemonPaths p = d.paths();
  HeldCall dying({.call = "unlink", .name = "daemon.sock"});
  ChildCommand command = daemon_run(d, dying);
  LoggedChild dead(command, "daemon run");
  ASSERT_TRUE(answers_status(d)) << dead.log();
  HeldCall removing({.call = "unlink", .name = "daemon.sock"});
  StopRun stop(d, held_env(d, removing));
  // The daemon has answered and dies before it removes anything.
  ASSERT_GT(dying.wait_held(), 0) << dead.log();
  dead.signal(SIGKILL);
  ASSERT_TRUE(dead.wait_exit(60s).has_value());
  // The stop removes what it left: held at its first file.
  ASSERT_GT(removing.wait_held(), 0);
  RunResult start;
  std::atomic<bool> started{false};
  std::thread starting([&] {
    start = d.run({"daemon", "start"});
    started.store(true);
  });
  // The new daemon queues for the lock (or, were the lock let go, is up).
  const bool queued = wait_for([&] { return flock_has_waiter(daemon_lock_path(p)) || started.load(); });
  // A daemon up already has written its pid file; the stop may remove it.
  const pid_t up_early = started.load() ? d.daemon_pid() : -1;
  removing.release();
  starting.join();
  const RunResult& stopped = stop.result();
  EXPECT_TRUE(queued);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Daemon stopped\n");
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out, "Daemon started\n");
  for (const auto* file : {&p.socket, &p.token, &p.pid}) EXPECT_TRUE(path_exists_no_follow(*file)) << *file;
  const pid_t fresh = d.daemon_pid();
  EXPECT_NE(fresh, dead.pid());
  EXPECT_TRUE(process_alive(fresh));
  EXPECT_TRUE(d.run({"daemon", "status"}).out.starts_with("Daemon running"));
  EXPECT_EQ(up_early, -1);
  if (up_early > 0 && up_early != dead.pid() && process_alive(up_early)) ::kill(up_early, SIGKILL);
}

}  // namespace
}  // namespace qh::test
