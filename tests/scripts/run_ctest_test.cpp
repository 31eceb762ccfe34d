// scripts/run_ctest, which scripts/test runs in the build folder: one run of
// CTest under a mark of its own, which every test's process carries; a
// process that a test left running is named with its test, ended, and fails
// the run, whose status stays CTest's when a test failed. Each case runs the
// script over a CTest file of its own, in a folder of its own.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/proc_scan.h"  // live_processes_with_env
#include "support/run_binary.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Marks what a case plants, so that the test finds it whichever run's mark
// it carries, and ends it whatever the script did.
constexpr char kPlantVariable[] = "RUN_CTEST_TEST_PLANT";

// The mark of the run that these runs take place in: not the real one, so
// that a script that took it over would end nothing of the real run.
std::string outer_run() { return "run-ctest-outer-" + std::to_string(::getpid()); }

// The test's own environment without its marks, under the outer run's mark.
std::map<std::string, std::string> script_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || entry.starts_with("QUILLHART_TEST_")) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env[kTestRunVariable] = outer_run();
  return env;
}

std::vector<std::string> leftover_lines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("leftover process")) out.push_back(line);
  }
  return out;
}

struct CtestCase {
  std::string name;     // of the one test: Tiny.<name>
  std::string command;  // its shell command
  int exit_code;        // the script's
  bool leaves;          // whether it leaves a process running
};

// The one test that the script's arguments pick, named as the test
// programs' suites are: it writes down the run's mark it got and runs
// `command`. And another that would fail the run were the arguments dropped.
std::string ctest_file(const std::string& test, const std::string& command, const fs::path& mark_file,
                       const std::string& plant) {
  return fmt::format(
      "add_test([=[{0}]=] /bin/sh -c [=[printf %s \"$QUILLHART_TEST_RUN\" >'{1}'; {2}]=])\n"
      "set_tests_properties([=[{0}]=] PROPERTIES ENVIRONMENT [=[QUILLHART_TEST_NAME={0};{3}]=])\n"
      "add_test(Other.Fails /bin/false)\n",
      test, mark_file.string(), command, plant);
}

constexpr char kLeave[] = "setsid /bin/sleep 600 </dev/null >/dev/null 2>&1 &";

TEST(RunCtest, FailsTheRunOnWhatATestLeftAndKeepsCtestsStatus) {
  const std::vector<CtestCase> cases = {
      {"Passes", "true", 0, false},
      {"Leaves", kLeave, 1, true},
      // CTest's own status when a test failed.
      {"Fails", "exit 3", 8, false},
      {"FailsAndLeaves", std::string(kLeave) + " exit 3", 8, true},
  };
  const std::string script = (fixtures_dir() / "../../scripts/run_ctest").lexically_normal().string();
  for (const CtestCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string test = "Tiny." + c.name;
    const std::string plant = std::string(kPlantVariable) + "=" + dir.path().string();
    const fs::path mark_file = dir / "run_mark";
    // A process of the outer run, which the inner one must leave alone.
    ChildCommand outer("/bin/sleep");
    outer.env_clear();
    outer.env_set(kTestRunVariable, outer_run()).env_set(kPlantVariable, dir.path().string() + "/outer");
    outer.args({"600"}).stdin_mode(Stdio::Null).stdout_mode(Stdio::Null).grouping(ProcessGrouping::NewSession);
    auto spawned = outer.spawn();
    ASSERT_TRUE(spawned.ok()) << spawned.error().to_string();
    ChildProcess outer_process = std::move(spawned).value();
    dir.write("CTestTestfile.cmake", ctest_file(test, c.command, mark_file, plant));
    RunOptions o;
    o.program = script;
    o.args = {"--output-on-failure", "-R", "^Tiny\\."};
    o.env = script_environment();
    o.cwd = dir.path();
    o.timeout = std::chrono::seconds(300);
    const RunResult r = run_process(o);

    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    // The test ran under the inner run's own mark.
    const std::string mark = read_all(mark_file);
    EXPECT_NE(mark, "");
    EXPECT_NE(mark, outer_run());
    const std::vector<std::string> lines = leftover_lines(r.err);
    const bool said = r.err.find("scripts/run_ctest: the tests left processes running (above)\n") != std::string::npos;
    if (c.leaves) {
      EXPECT_EQ(lines.size(), 1u) << r.err;
      for (const std::string& line : lines) {
        EXPECT_TRUE(line.starts_with("leftover process of test " + test + ": pid ")) << line;
      }
      EXPECT_TRUE(said) << r.err;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{}) << r.err;
      EXPECT_FALSE(said) << r.err;
    }
    // What the test left is gone; the outer run's process is not.
    EXPECT_EQ(live_processes_with_env(plant), std::vector<pid_t>{});
    EXPECT_TRUE(process_alive(outer_process.pid()));

    end_processes_carrying(plant);
    ::kill(outer_process.pid(), SIGKILL);
    (void)outer_process.wait();
  }
}

}  // namespace
}  // namespace qh::test
