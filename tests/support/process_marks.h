#pragma once
// The marks that the processes of one run of the tests carry in their
// environment, and everything they start inherits: once the tests have
// ended, scripts/leftover_processes finds by them what is still running, and
// names the test that started it.

#include <string>

namespace testing {
class TestInfo;
}

namespace qh::test {

// Set by scripts/run_ctest for one run of the tests, the same for the whole
// run, so that what one run left behind is told from another's.
inline constexpr char kTestRunVariable[] = "QUILLHART_TEST_RUN";
// What every process a sandbox runs carries: "<Suite.Test>/<name of the
// sandbox's folder>" (see Sandbox).
inline constexpr char kSandboxMarkerVariable[] = "QUILLHART_TEST_SANDBOX";
// The test that started a process outside any sandbox: CTest sets it to the
// suite that a test program runs, and the program to each test's full name
// while that test runs.
inline constexpr char kTestNameVariable[] = "QUILLHART_TEST_NAME";

// "Suite.Test", with a parameterised test's prefix and index.
std::string full_test_name(const ::testing::TestInfo& info);
// That of the test that is running, or "(outside a test)".
std::string running_test_name();

// From now on kTestNameVariable holds the full name of each test while it
// runs, and what it held before in between. Called once, before any thread
// starts: the variable is then only ever replaced, never added or removed,
// so the threads that a test leaves behind may still read the environment.
void mark_processes_with_their_test();

}  // namespace qh::test
