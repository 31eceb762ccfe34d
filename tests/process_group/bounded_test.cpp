#include "process_group/bounded.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <atomic>
#include <thread>

#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/command_env.h"
#include "process_group/proc_scan.h"
#include "process_group/env_overrides.h"
#include "support/conversation_rows.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using Clock = std::chrono::steady_clock;

// A test child: a shell one-liner in its own session with piped output.
ChildProcess spawn_sh(const std::string& script) {
  ChildCommand cmd("/bin/sh");
  cmd.arg("-c").arg(script);
  cmd.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).grouping(ProcessGrouping::NewSession);
  auto r = cmd.spawn();
  if (!r.ok()) ADD_FAILURE() << r.error().to_string();
  return std::move(r).value();
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A unique argument so leftover processes can be found by command line.
std::string unique_sleep_arg() { return std::to_string(1000 + ::getpid() % 1000) + "." + std::to_string(::time(nullptr) % 100000); }

std::map<std::string, std::string> parse_env(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

struct RunCase {
  const char* name;
  std::vector<std::string> argv;
  int32_t exit_code;
  std::string out;
  std::string err;
};

TEST(RunBoundedCommand, ExitCodesSignalsAndOutput) {
  const RunCase cases[] = {
      {"silent exit 3", {"sh", "-c", "exit 3"}, 3, "", ""},
      {"both streams", {"sh", "-c", "printf out; printf err >&2"}, 0, "out", "err"},
      {"killed by a signal", {"sh", "-c", "kill -KILL $$"}, -1, "", ""},
      {"invalid UTF-8 replaced", {"printf", "a\\377b\\300"}, 0, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", ""},
      {"arguments passed verbatim", {"printf", "%s|", "a b", "$HOME", "'q'"}, 0, "a b|$HOME|'q'|", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_bounded_command(c.argv, 10);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->exit_code().value_or(-1), c.exit_code);
    EXPECT_EQ(r->out_text(), c.out);
    EXPECT_EQ(r->err_text(), c.err);
  }
}

TEST(RunBoundedCommand, StreamsKeepTheirBytes) {
  auto r = run_bounded_command({"printf", "a\\377b"}, 10);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->out, "a\xFF" "b");
  EXPECT_EQ(r->out_text(), "a\xEF\xBF\xBD" "b");
}

TEST(RunBoundedCommand, NulInAnArgumentIsRefusedNotTruncated) {
  auto r = run_bounded_command({"echo", std::string("a\0b", 3)}, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "could not launch echo");
  EXPECT_EQ(r.error().os_error(), EINVAL);
}

// Pipes are close-on-exec and children close what they inherit: a
// long-lived child started by one thread must never hold the pipe of a
// short command started by another. If one did, the short command's pipes
// would stay open after it exited and its run would end as PipesHeldOpen
// instead of Completed.
TEST(RunBoundedCommand, ConcurrentRunsDoNotHoldEachOthersPipes) {
  std::atomic<int> held_open{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        if ((t + i) % 3 == 0) {
          if (!run_bounded_command({"sleep", "0.7"}, 5).ok()) ++failures;
          continue;
        }
        ChildProcess child = spawn_sh("echo hi");
        auto r = run_bounded_command(child, 5, kNoOutputCap);
        if (!r.ok() || r->out != "hi\n") ++failures;
        if (r.ok() && r->pipes_held_open) ++held_open;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(held_open.load(), 0);
}

TEST(RunBoundedCommand, EmptyArgvSpawnsNothing) {
  auto r = run_bounded_command({}, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "cannot run an empty command");
}

TEST(RunBoundedCommand, MissingOrUnrunnableProgramNamesIt) {
  test::TempDir tmp;
  const auto plain = tmp.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  struct {
    std::string program;
    int err;
  } cases[] = {{"qh-no-such-program-4711", ENOENT}, {plain.string(), EACCES}, {"/nonexistent/dir/prog", ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto r = run_bounded_command({c.program, "x"}, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "could not launch " + c.program);
    EXPECT_EQ(r.error().os_error(), c.err);
  }
}

TEST(RunBoundedCommand, TimeOutKillsTheChild) {
  const std::string marker = unique_sleep_arg();
  const auto start = Clock::now();
  auto r = run_bounded_command({"sleep", marker}, 1);
  const double took = seconds_since(start);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "sleep timed out after 1s");
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 10.0);  // far below the sleep: the run was cut, not waited out
  EXPECT_TRUE(test::eventually_empty([&] { return test::live_processes_with_arg(marker); }).empty());
}

TEST(RunBoundedCommand, DescendantHoldingThePipeIsKilledAndStatusKept) {
  const std::string marker = unique_sleep_arg();
  const auto start = Clock::now();
  auto r = run_bounded_command({"sh", "-c", "sleep " + marker + " & echo started; exit 4"}, 10);
  const double took = seconds_since(start);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->exit_code(), 4);
  EXPECT_EQ(r->out_text(), "started\n");
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 10.0);  // far below the sleep: the run was cut, not waited out
  EXPECT_TRUE(test::eventually_empty([&] { return test::live_processes_with_arg(marker); }).empty());
}

TEST(RunBoundedCommand, OutputIsCappedAt64MiBPerStream) {
  auto r = run_bounded_command({"head", "-c", std::to_string(kBoundedCommandOutputCap + 1), "/dev/zero"}, 120);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Command output exceeded 65536KiB; narrow the request");
}

TEST(RunBoundedCommand, AllowListReducesTheEnvironment) {
  test::EnvOverrides env;
  env.set("QH_TEST_SECRET_VALUE", "s3cret").set("QH_TEST_EXTRA", "kept").set("HOME", "/home/qh-test");
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();

  auto inherited = run_bounded_command({"env"}, 5);
  ASSERT_TRUE(inherited.ok());
  auto all = parse_env(inherited->out_text());
  EXPECT_EQ(all["QH_TEST_SECRET_VALUE"], "s3cret");
  EXPECT_EQ(all["PWD"], cwd);

  auto reduced = run_bounded_command({"env"}, 5, std::vector<std::string>{});
  ASSERT_TRUE(reduced.ok());
  auto vars = parse_env(reduced->out_text());
  for (const auto& [name, value] : vars) {
    EXPECT_TRUE(name == "PWD" || env_var_allowed(name, {})) << name;
  }
  EXPECT_EQ(vars["HOME"], "/home/qh-test");
  EXPECT_EQ(vars["PWD"], cwd);
  EXPECT_EQ(vars.count("QH_TEST_SECRET_VALUE"), 0u);
  EXPECT_EQ(vars.count("QH_TEST_EXTRA"), 0u);

  auto extra = run_bounded_command({"env"}, 5, std::vector<std::string>{"qh_test_extra"});
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(parse_env(extra->out_text())["QH_TEST_EXTRA"], "kept");
}

TEST(RunBoundedCommand, ChildLeadsItsOwnSessionWithStdinOnNull) {
  auto r = run_bounded_command({"sh", "-c", "readlink /proc/$$/fd/0; cat /proc/$$/stat"}, 5);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  std::istringstream in(r->out_text());
  std::string stdin_target, stat;
  std::getline(in, stdin_target);
  std::getline(in, stat);
  EXPECT_EQ(stdin_target, "/dev/null");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  char state;
  long ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  const long pid = std::stol(stat.substr(0, stat.find(' ')));
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(session, pid);
}

TEST(BoundedOutputRun, CapAcceptsTheExactBoundaryOnEachStream) {
  auto child = spawn_sh("head -c 1024 /dev/zero; head -c 1024 /dev/zero >&2");
  auto r = run_bounded_command(child, 10, 1024);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->end, ChildEnd::Exited);
  EXPECT_FALSE(r->pipes_held_open);
  EXPECT_EQ(r->out.size(), 1024u);
  EXPECT_EQ(r->err.size(), 1024u);
  EXPECT_TRUE(child.reaped());
  ASSERT_TRUE(r->wait_status.has_value());
  EXPECT_TRUE(WIFEXITED(*r->wait_status));
}

TEST(BoundedOutputRun, OneByteOverTheCapFailsAndKillsTheGroup) {
  auto child = spawn_sh("head -c 1025 /dev/zero >&2; sleep 30");
  const pid_t pgid = child.pid();
  auto r = run_bounded_command(child, 10, 1024);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Command output exceeded 1KiB; narrow the request");
  EXPECT_TRUE(child.reaped());
  EXPECT_TRUE(test::eventually_empty([&] { return test::live_processes_in_group(pgid); }).empty());
}

TEST(BoundedOutputRun, ZeroLimitTimesOutAfterOnePass) {
  auto child = spawn_sh("sleep 30");
  const pid_t pgid = child.pid();
  const auto start = Clock::now();
  auto r = run_bounded_command(child, 0, kNoOutputCap);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->end, ChildEnd::TimedOut);
  EXPECT_LT(seconds_since(start), 10.0);  // far below the child's 30 s
  EXPECT_TRUE(child.reaped());
  EXPECT_TRUE(test::eventually_empty([&] { return test::live_processes_in_group(pgid); }).empty());
}

TEST(BoundedOutputRun, PipesHeldOpenKillsTheHolders) {
  auto child = spawn_sh("sleep 30 & sleep 30 & printf x; exit 7");
  const pid_t pgid = child.pid();
  auto r = run_bounded_command(child, 10, kNoOutputCap);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->end, ChildEnd::Exited);
  EXPECT_TRUE(r->pipes_held_open);
  EXPECT_EQ(r->out, "x");
  const int status = r->wait_status.value_or(0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_TRUE(test::eventually_empty([&] { return test::live_processes_in_group(pgid); }).empty());
}

TEST(BoundedOutputRun, MissingPipesFailAndReapTheChild) {
  {
    ChildCommand cmd("/bin/sh");
    cmd.arg("-c").arg("sleep 30").stdout_mode(Stdio::Null).stderr_mode(Stdio::Pipe).grouping(ProcessGrouping::NewSession);
    auto child = cmd.spawn();
    ASSERT_TRUE(child.ok());
    auto r = run_bounded_command(*child, 10, kNoOutputCap);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Missing command output pipe");
    EXPECT_TRUE(child->reaped());
  }
  {
    ChildCommand cmd("/bin/sh");
    cmd.arg("-c").arg("sleep 30").stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Inherit).grouping(ProcessGrouping::NewSession);
    auto child = cmd.spawn();
    ASSERT_TRUE(child.ok());
    auto r = run_bounded_command(*child, 10, kNoOutputCap);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Missing command error pipe");
    EXPECT_TRUE(child->reaped());
  }
}

TEST(BoundedOutputRun, ChattyChildOnBothStreamsDoesNotStall) {
  // Several pipe buffers on each stream, interleaved: a runner that read one
  // stream to its end first would deadlock here. Few writers with large
  // chunks, so a loaded machine spends its time on the pipes, not on starting
  // hundreds of processes; the limit only stops a deadlock from hanging.
  auto child = spawn_sh("i=0; while [ $i -lt 20 ]; do head -c 20480 /dev/zero; head -c 20480 /dev/zero >&2; i=$((i+1)); done");
  auto r = run_bounded_command(child, 120, kNoOutputCap);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->end, ChildEnd::Exited);
  EXPECT_FALSE(r->pipes_held_open);
  EXPECT_EQ(r->out.size(), 20u * 20480);
  EXPECT_EQ(r->err.size(), 20u * 20480);
}

// The group is only signalled while its leader is unreaped: once the leader
// has been collected its id may already name somebody else's group.
TEST(ChildKillGroupAndReap, LeavesTheGroupAloneOnceTheLeaderWasReaped) {
  const std::string marker = unique_sleep_arg();
  auto child = spawn_sh("sleep " + marker + " >/dev/null 2>&1 & exit 0");
  const pid_t pgid = child.pid();
  ASSERT_TRUE(child.wait().ok());
  ASSERT_TRUE(child.reaped());
  child_kill_group_and_reap(child);
  auto survivors = test::live_processes_in_group(pgid);
  EXPECT_FALSE(survivors.empty());
  ::kill(-pgid, SIGKILL);  // clean up by hand
}

TEST(ChildKillGroupAndReap, LooksAtTheExitWithoutReapingSoTheGroupStaysOurs) {
  auto child = spawn_sh("sleep 30 >/dev/null 2>&1 & exit 5");
  const pid_t pgid = child.pid();
  std::optional<int> status;
  bool looked = true;
  // Until the shell has ended, however long a busy machine takes to run it;
  // the limit only keeps a hang from lasting for ever.
  test::wait_until(
      [&] {
        auto s = child.try_wait();
        looked = s.ok();
        if (looked) status = *s;
        return !looked || status.has_value();
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(looked);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 5);
  EXPECT_FALSE(child.reaped());
  // Still in the process table as a zombie, holding its id.
  EXPECT_EQ(test::process_state(child.pid()), 'Z');

  child_kill_group_and_reap(child);
  EXPECT_TRUE(child.reaped());
  ASSERT_TRUE(child.exit_status().has_value());
  EXPECT_EQ(WEXITSTATUS(*child.exit_status()), 5);
  EXPECT_TRUE(test::eventually_empty([&] { return test::live_processes_in_group(pgid); }).empty());
}

// A child collected behind the handle's back leaves no status to report:
// every later wait says so instead of inventing one.
TEST(ChildProcessWait, ChildReapedElsewhereReportsAnErrorEveryTime) {
  auto child = spawn_sh("exit 0");
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid(), &status, 0), child.pid());
  auto first = child.wait();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().os_error(), ECHILD);
  EXPECT_TRUE(child.reaped());
  auto second = child.wait();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().os_error(), ECHILD);
  child_kill_group_and_reap(child);  // must neither signal nor crash
  EXPECT_FALSE(child.exit_status().has_value());
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

// A caller's descriptor as standard input reaches the child from where the
// caller left it; without one the child reads the null device.
TEST(RunWorkspaceCommandInput, CallerDescriptorOrNothing) {
  test::TempDir tmp;
  const std::filesystem::path file = tmp.write("input", "skipped|read by the child\n");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 8, SEEK_SET), 8);
  ChildCommand with_input("/bin/cat");
  with_input.stdin_fd(fd);
  auto got = run_workspace_command(with_input, 10, kNoOutputCap);
  ::close(fd);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->out, "read by the child\n");
  ChildCommand without("/bin/cat");
  auto empty = run_workspace_command(without, 10, kNoOutputCap);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->out, "");
  EXPECT_EQ(empty->exit_code(), 0);
}

}  // namespace
}  // namespace qh
