// The marks by which scripts/leftover_processes finds and names what a test
// left running: a sandbox's processes carry the run's mark and their test's
// sandbox; any other process a test starts carries the test's name.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "support/process_marks.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"

namespace qh::test {
namespace {

TEST(ProcessMarks, ASandboxsProcessesCarryTheRunsMarkAndTheirTest) {
  const std::string run = "process-marks-" + std::to_string(::getpid());
  const ScopedEnv run_mark(kTestRunVariable, run);
  Sandbox sb;
  RunOptions o;
  o.program = "/usr/bin/env";
  const RunResult r = sb.run(o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The marks it was started with, and no others.
  std::map<std::string, std::string> marks;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("QUILLHART_TEST_")) marks[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  const std::map<std::string, std::string> want = {
      {kTestRunVariable, run},
      {kSandboxMarkerVariable,
       "ProcessMarks.ASandboxsProcessesCarryTheRunsMarkAndTheirTest/" + sb.dir().path().filename().string()},
  };
  EXPECT_EQ(marks, want) << r.out;
}

// Set before the test started, and so in whatever it starts.
TEST(ProcessMarks, AProcessThatATestStartsCarriesItsName) {
  const char* name = std::getenv(kTestNameVariable);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "ProcessMarks.AProcessThatATestStartsCarriesItsName");
}

}  // namespace
}  // namespace qh::test
