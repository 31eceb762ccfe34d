// scripts/leftover_processes, which scripts/run_ctest runs once the tests have
// ended: a process of the run still running is reported with its test (or as
// of an unknown test), pid and command line, and ended with all it started,
// and fails the run; a process of another run, and the script's own
// ancestors, are left alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/proc_scan.h"  // process_alive, live_processes_with_arg
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

// A run of its own: the tests running beside this one belong to the real
// run, and the script must not touch them.
std::string private_run(const std::string& what) {
  return "leftover-check-" + what + "-" + std::to_string(::getpid());
}

// A process that sleeps with exactly this environment; it has started the
// program when this returns.
ChildProcess plant(const std::map<std::string, std::string>& env) {
  ChildCommand command("/bin/sleep");
  command.env_clear();
  for (const auto& [name, value] : env) command.env_set(name, value);
  command.args({"300"}).stdin_mode(Stdio::Null).stdout_mode(Stdio::Null).grouping(ProcessGrouping::NewSession);
  auto child = command.spawn();
  if (!child.ok()) throw std::runtime_error("spawn: " + child.error().to_string());
  return std::move(child).value();
}

RunResult leftover_processes(const std::vector<std::string>& args) {
  RunOptions o;
  o.program = "/usr/bin/python3";
  o.args = {(fixtures_dir() / "../../scripts/leftover_processes").lexically_normal().string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(120);
  return run_process(o);
}

TEST(LeftoverProcesses, ReportsAndEndsWhatTheRunLeftAndLeavesOtherRunsAlone) {
  const std::string run = private_run("mine");
  const std::string other_run = private_run("other");
  ChildProcess left = plant({{kTestRunVariable, run}, {kSandboxMarkerVariable, "Suite.Left/3/quillhart-test-a1B2c3"}});
  // A process that a test started itself, named by the test program; the
  // sandbox's mark names the test where both are there.
  ChildProcess named = plant({{kTestRunVariable, run}, {kTestNameVariable, "Suite.Named"}});
  ChildProcess both = plant({{kTestRunVariable, run},
                             {kSandboxMarkerVariable, "Suite.Sandboxed/quillhart-test-y"},
                             {kTestNameVariable, "Suite"}});
  // Of the run, but of no known test: started outside any test (an empty
  // name), or by a program that names none.
  ChildProcess outside = plant({{kTestRunVariable, run}, {kTestNameVariable, ""}});
  ChildProcess unmarked = plant({{kTestRunVariable, run}});
  ChildProcess other = plant({{kTestRunVariable, other_run}, {kSandboxMarkerVariable, "Suite.Other/quillhart-test-x"}});
  const RunResult found = leftover_processes({run});
  EXPECT_EQ(found.exit_code, 1) << found.err;
  EXPECT_EQ(found.out, "");
  // One line each, by pid. A parameterised test's name keeps its slash; the
  // sandbox's folder goes.
  const std::map<pid_t, std::string> lines = {
      {left.pid(), "test Suite.Left/3"},  {named.pid(), "test Suite.Named"},   {both.pid(), "test Suite.Sandboxed"},
      {outside.pid(), "an unknown test"}, {unmarked.pid(), "an unknown test"},
  };
  std::string want;
  for (const auto& [pid, of] : lines)
    want += "leftover process of " + of + ": pid " + std::to_string(pid) + ": /bin/sleep 300\n";
  EXPECT_EQ(found.err, want);
  // Ended by the time the script returns: only their exit is left to reap.
  for (ChildProcess* p : {&left, &named, &both, &outside, &unmarked}) EXPECT_FALSE(process_alive(p->pid())) << p->pid();
  EXPECT_TRUE(process_alive(other.pid()));

  const RunResult clean = leftover_processes({run});
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(clean.err, "");

  for (ChildProcess* p : {&left, &named, &both, &outside, &unmarked, &other}) {
    ::kill(p->pid(), SIGKILL);
    (void)p->wait();
  }
}

// The script that runs the check may carry the run's mark itself: the check
// and the shell that waits for it are not what the tests left.
TEST(LeftoverProcesses, SparesItselfAndTheScriptThatRunsIt) {
  const std::string run = private_run("ancestors");
  RunOptions o;
  o.program = "/bin/sh";
  // Not the shell's last command, which it might run in its own place.
  o.args = {"-c", "/usr/bin/python3 \"$0\" \"$1\" && echo spared",
            (fixtures_dir() / "../../scripts/leftover_processes").lexically_normal().string(), run};
  o.env = {{kTestRunVariable, run}};
  o.timeout = std::chrono::seconds(120);
  const RunResult r = run_process(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "spared\n");
  EXPECT_EQ(r.err, "");
}

// What a process of the run started is ended with it, marked or not, and so
// is what it starts while it is being ended.
TEST(LeftoverProcesses, EndsAllThatALeftoverStartedEvenWhileItIsEnded) {
  const std::string run = private_run("starter");
  TempDir dir;
  // Everything planted carries the folder in its command line.
  std::filesystem::create_symlink("/bin/sleep", dir / "sleep");
  const std::string sleep = "/usr/bin/env -i '" + (dir / "sleep").string() + "'";
  ChildCommand command("/bin/sh");
  command.env_clear();
  command.env_set(kTestRunVariable, run).env_set(kTestNameVariable, "Suite.Starts");
  const std::string loop = "while :; do " + sleep + " 600 & " + sleep + " 0.05; done";
  command.args({"-c", loop}).stdin_mode(Stdio::Null).stdout_mode(Stdio::Null).grouping(ProcessGrouping::NewSession);
  auto spawned = command.spawn();
  ASSERT_TRUE(spawned.ok()) << spawned.error().to_string();
  ChildProcess starter = std::move(spawned).value();
  // Once it has started one that does not carry the run's mark: until then
  // the probe is not empty.
  const std::string child = (dir / "sleep").string() + std::string(1, '\0') + "600";
  const auto none_yet = [&] {
    return live_processes_with_arg(child).empty() ? std::vector<pid_t>{0} : std::vector<pid_t>{};
  };
  EXPECT_EQ(eventually_empty(none_yet), std::vector<pid_t>{});

  const RunResult found = leftover_processes({run});
  EXPECT_EQ(found.exit_code, 1) << found.err;
  // The loop's line; a process it was just starting may still carry the
  // mark, and has a line of its own.
  const std::string line = "leftover process of test Suite.Starts: pid " + std::to_string(starter.pid()) + ": ";
  EXPECT_NE(found.err.find(line + "/bin/sh -c " + loop + "\n"), std::string::npos) << found.err;
  std::istringstream lines(found.err);
  for (std::string l; std::getline(lines, l);)
    EXPECT_TRUE(l.starts_with("leftover process of test Suite.Starts: pid ")) << l;
  EXPECT_EQ(live_processes_with_arg(dir.path().string()), std::vector<pid_t>{});

  ::kill(starter.pid(), SIGKILL);
  (void)starter.wait();
  for (std::vector<pid_t> left; !(left = live_processes_with_arg(dir.path().string())).empty();) {
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    for (pid_t pid : left) (void)eventually_gone(pid);
  }
}

TEST(LeftoverProcesses, WithoutARunItRefusesToLook) {
  const RunResult r = leftover_processes({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "usage: scripts/leftover_processes RUN\n");
}

}  // namespace
}  // namespace qh::test
