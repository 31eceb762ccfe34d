// scripts/leftover_processes, which scripts/test runs once the tests have
// ended: a process of the run's sandboxes still running is reported with its
// test, pid and command line, and killed, and fails the run; a process of
// another run is left alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/proc_scan.h"  // process_alive
#include "support/run_binary.h"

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
  ChildProcess other = plant({{kTestRunVariable, other_run}, {kSandboxMarkerVariable, "Suite.Other/quillhart-test-x"}});
  // Of the run, but no sandbox's: not a test's process.
  ChildProcess unmarked = plant({{kTestRunVariable, run}});
  const RunResult found = leftover_processes({run});
  EXPECT_EQ(found.exit_code, 1) << found.err;
  EXPECT_EQ(found.out, "");
  // A parameterised test's name keeps its slash; the sandbox's folder goes.
  EXPECT_EQ(found.err, "leftover process of test Suite.Left/3: pid " + std::to_string(left.pid()) + ": /bin/sleep 300\n");
  // Ended by the time the script returns: only its exit is left to reap.
  EXPECT_FALSE(process_alive(left.pid()));
  EXPECT_TRUE(process_alive(other.pid()));
  EXPECT_TRUE(process_alive(unmarked.pid()));

  const RunResult clean = leftover_processes({run});
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(clean.err, "");

  for (ChildProcess* p : {&left, &other, &unmarked}) {
    ::kill(p->pid(), SIGKILL);
    (void)p->wait();
  }
}

TEST(LeftoverProcesses, WithoutARunItRefusesToLook) {
  const RunResult r = leftover_processes({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "usage: scripts/leftover_processes RUN\n");
}

}  // namespace
}  // namespace qh::test
