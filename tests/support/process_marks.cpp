#include "support/process_marks.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qh::test {

namespace {

// Names each test in the environment before the test starts anything (its
// fixture is not made yet), and puts the value between tests back once it
// has ended (its fixture is gone).
class TestNameMark : public ::testing::EmptyTestEventListener {
 public:
  explicit TestNameMark(std::string between) : between_(std::move(between)) {}
  void OnTestStart(const ::testing::TestInfo& info) override {
    ::setenv(kTestNameVariable, full_test_name(info).c_str(), 1);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { ::setenv(kTestNameVariable, between_.c_str(), 1); }

 private:
  std::string between_;
};

}  // namespace

std::string full_test_name(const ::testing::TestInfo& info) {
  return std::string(info.test_suite_name()) + "." + info.name();
}

std::string running_test_name() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info == nullptr ? "(outside a test)" : full_test_name(*info);
}

void mark_processes_with_their_test() {
  // Empty when the program was not started by CTest: a process started
  // outside a test is then of no known test.
  const char* suite = std::getenv(kTestNameVariable);
  const std::string between = suite == nullptr ? "" : suite;
  ::setenv(kTestNameVariable, between.c_str(), 1);
  // GoogleTest owns and deletes its listeners.
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestNameMark(between));
}

}  // namespace qh::test
