// scripts/run_ctest, which scripts/test runs in the build folder: one run of
// CTest under a mark of its own, which every test's process carries; a
// process that a test left running is named with its test (where that can be
// known), ended with all it started, and fails the run, whose status stays
// CTest's when a test failed. So is one without the mark (its environment
// emptied), and one that holds its test's output, at once rather than at the
// test's time limit. Each case runs the script over a CTest file of its own,
// in a folder of its own.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/proc_scan.h"  // live_processes_with_env, live_processes_with_arg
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

// What a case's test leaves running, and so how its line names it.
enum class Leaves { kNothing, kNamed, kUnknown };

struct CtestCase {
  std::string name;     // of the one test: Tiny.<name>
  std::string command;  // its shell command; {dir} stands for the case's folder
  int exit_code;        // the script's
  Leaves leaves;
  bool outer_run = true;  // whether the script starts under the outer run's mark
};

// The one test that the script's arguments pick, named as the test
// programs' suites are: it writes down the run's mark it got and runs
// `command`. Its time limit is far above the time a case may take, so that
// a case whose test CTest waits on fails. And another that would fail the
// run were the arguments dropped.
std::string ctest_file(const std::string& test, const std::string& command, const fs::path& mark_file,
                       const std::string& plant) {
  return fmt::format(
      "add_test([=[{0}]=] /bin/sh -c [=[printf %s \"$QUILLHART_TEST_RUN\" >'{1}'; {2}]=])\n"
      "set_tests_properties([=[{0}]=] PROPERTIES TIMEOUT 600 ENVIRONMENT [=[QUILLHART_TEST_NAME={0};{3}]=])\n"
      "add_test(Other.Fails /bin/false)\n",
      test, mark_file.string(), command, plant);
}

// Ends every process whose command line holds `marker`, and waits until
// each is gone; looks again until none is left, since a shell that was
// starting others may have started one more.
void end_processes_with_arg(const std::string& marker) {
  for (std::vector<pid_t> live; !(live = live_processes_with_arg(marker)).empty();) {
    for (pid_t pid : live) ::kill(pid, SIGKILL);
    for (pid_t pid : live) (void)eventually_gone(pid);
  }
}

// The programs that a case's test starts are the case folder's links to
// sleep and sh, so that each carries the folder in its command line, even
// one started with an emptied environment.
constexpr char kLeave[] = "setsid '{dir}/sleep' 600 </dev/null >/dev/null 2>&1 &";
// One that starts another every moment, so that some start while it is
// being ended.
constexpr char kKeepStarting[] = "'{dir}/sh' -c \"while :; do '{dir}/sleep' 600 & '{dir}/sleep' 0.05; done\"";

TEST(RunCtest, FailsTheRunOnWhatATestLeftAndKeepsCtestsStatus) {
  const std::vector<CtestCase> cases = {
      {"Passes", "true", 0, Leaves::kNothing},
      {"Leaves", kLeave, 1, Leaves::kNamed},
      // CTest's own status when a test failed.
      {"Fails", "exit 3", 8, Leaves::kNothing},
      {"FailsAndLeaves", std::string(kLeave) + " exit 3", 8, Leaves::kNamed},
      {"LeavesWithoutAnOuterRun", kLeave, 1, Leaves::kNamed, false},
      // Without the run's mark and the test's name.
      {"LeavesWithAClearedEnvironment", std::string("env -i ") + kLeave, 1, Leaves::kUnknown},
      {"LeavesFromAProgram",
       "exec /usr/bin/python3 -c 'import subprocess as s; s.Popen([\"{dir}/sleep\", \"600\"], env={{}}, "
       "start_new_session=True, stdin=s.DEVNULL, stdout=s.DEVNULL, stderr=s.DEVNULL)'",
       1, Leaves::kUnknown},
      {"KeepsStarting", std::string("env -i setsid ") + kKeepStarting + " </dev/null >/dev/null 2>&1 &", 1,
       Leaves::kUnknown},
      // CTest waits for the end of a test's output: the script ends what
      // holds it without waiting for the test's time limit.
      {"HoldsItsOutput", "setsid '{dir}/sleep' 600 &", 1, Leaves::kNamed},
      {"HoldsItsOutputAndKeepsStarting", std::string("setsid ") + kKeepStarting + " &", 1, Leaves::kNamed},
      {"FailsAndHoldsItsOutput", "setsid '{dir}/sleep' 600 & exit 3", 8, Leaves::kNamed},
  };
  const std::string script = (fixtures_dir() / "../../scripts/run_ctest").lexically_normal().string();
  for (const CtestCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_symlink("/bin/sleep", dir / "sleep");
    fs::create_symlink("/bin/sh", dir / "sh");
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
    const std::string command = fmt::format(fmt::runtime(c.command), fmt::arg("dir", dir.path().string()));
    dir.write("CTestTestfile.cmake", ctest_file(test, command, mark_file, plant));
    RunOptions o;
    o.program = script;
    o.args = {"--output-on-failure", "-R", "^Tiny\\."};
    o.env = script_environment();
    if (!c.outer_run) o.env.erase(kTestRunVariable);
    o.cwd = dir.path();
    o.timeout = std::chrono::seconds(300);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run_process(o);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    // Well before the test's time limit, whatever it left.
    EXPECT_LT(took, std::chrono::seconds(120));
    // The test ran under the inner run's own mark.
    const std::string mark = read_all(mark_file);
    EXPECT_NE(mark, "");
    EXPECT_NE(mark, outer_run());
    const std::vector<std::string> lines = leftover_lines(r.err);
    const bool said = r.err.find("scripts/run_ctest: the tests left processes running (above)\n") != std::string::npos;
    if (c.leaves != Leaves::kNothing) {
      const std::string of = c.leaves == Leaves::kNamed ? "test " + test : "an unknown test";
      EXPECT_EQ(lines.size(), 1u) << r.err;
      for (const std::string& line : lines) {
        EXPECT_TRUE(line.starts_with("leftover process of " + of + ": pid ")) << line;
      }
      EXPECT_TRUE(said) << r.err;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{}) << r.err;
      EXPECT_FALSE(said) << r.err;
    }
    // What the test left is gone, all it started too; the outer run's
    // process is not.
    EXPECT_EQ(live_processes_with_env(plant), std::vector<pid_t>{});
    EXPECT_EQ(live_processes_with_arg(dir.path().string()), std::vector<pid_t>{});
    EXPECT_TRUE(process_alive(outer_process.pid()));

    end_processes_with_arg(dir.path().string());
    end_processes_carrying(plant);
    ::kill(outer_process.pid(), SIGKILL);
    (void)outer_process.wait();
  }
}

}  // namespace
}  // namespace qh::test
