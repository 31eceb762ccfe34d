/*
 * Tests run_capability_probe, which runs a program with the given args in a working directory
 * under a deadline and a cancel flag. It returns stdout and stderr joined by one line feed, or a
 * fixed error text. probe_sh wraps /bin/sh -c in a fresh temp dir, with a deadline 12 seconds from
 * the call by default. The tests check the following: each failure kind has its own message;
 * cancellation or a past deadline starts nothing; a hung program, and any background child holding
 * the pipes, is killed. The last test checks which environment variables reach the child.
 */
#include "provider_driver/capability_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "process_group/proc_scan.h"
#include "process_group/env_overrides.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Result<std::string> probe_sh(const std::string& script, Clock::time_point deadline = Clock::now() + 12s,
                             const std::atomic<bool>* cancel = nullptr) {
  // Used whenever the caller gives no cancel flag.
  static const std::atomic<bool> never{false};
  test::TempDir tmp;
  return run_capability_probe("/bin/sh", tmp.path(), {"-c", script}, cancel ? *cancel : never, deadline);
}

// A sleep argument no other process is likely to share. It is built from the pid and the time, so
// sleep still reads it as a huge number of seconds, and the process scan can find the process by
// that argument.
std::string unique_marker() { return "77" + std::to_string(::getpid()) + "." + std::to_string(::time(nullptr) % 1000); }

TEST(RunCapabilityProbe, JoinsBothStreamsWithOneLineFeed) {
  auto r = probe_sh("head -c 10240 /dev/zero | tr '\\0' a; printf warn >&2");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Stdout comes first, then a single line feed, then stderr, even when stdout is large.
  EXPECT_EQ(*r, std::string(10240, 'a') + "\nwarn");

  auto empty_err = probe_sh("printf 'v1.2.3'");
  ASSERT_TRUE(empty_err.ok());
  // The line feed is added even when stderr is empty.
  EXPECT_EQ(*empty_err, "v1.2.3\n");
}

// Death by SIGTERM reads the same as exit 2. Oversized output from a program that exits gives the
// size message, but a program still running is cut by a different path with a different text.
TEST(RunCapabilityProbe, RefusalsAndFailuresHaveFixedTexts) {
  struct {
    const char* script;
    const char* message;
  } cases[] = {
      {"echo nope; exit 2", "Provider help or version command exited unsuccessfully"},
      {"kill -TERM $$", "Provider help or version command exited unsuccessfully"},
      {"printf 'a\\377b'", "Provider help is not valid UTF-8"},
      {"head -c 300000 /dev/zero", "Capability help output exceeded 256 KiB"},
      // Still running with too much read: the periodic size check stops it.
      {"head -c 300000 /dev/zero; sleep 5", "Could not read bounded provider help or version output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = probe_sh(c.script);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(RunCapabilityProbe, MissingProgramReadsAsUnreadableOutput) {
  test::TempDir tmp;
  const std::atomic<bool> cancel{false};
  // A program that cannot be started gets the same text as unreadable output, not a separate start
  // error.
  auto r = run_capability_probe(tmp.path() / "absent", tmp.path(), {"--help"}, cancel, Clock::now() + 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Could not read bounded provider help or version output");
}

TEST(RunCapabilityProbe, CancelledOrPastDeadlineStartsNothing) {
  const std::atomic<bool> cancelled{true};
  auto c = probe_sh("exit 0", Clock::now() + 5s, &cancelled);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().to_string(), "Capability check was cancelled");

  test::TempDir tmp;
  const auto marker = tmp.path() / "ran";
  // A deadline already past fails with the 12-second budget text, and the marker file never
  // appears, which proves no process ran.
  auto d = probe_sh("touch " + marker.string(), Clock::now() - 1s);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().to_string(), "Capability check exceeded 12 seconds");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunCapabilityProbe, HangingProgramIsCutAtTheDeadlineAndKilled) {
  const std::string marker = unique_marker();
  const auto start = Clock::now();
  auto r = probe_sh("sleep " + marker, Clock::now() + 1s);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Provider help or version check timed out, was cancelled, or exceeded its output limit");
  // The lower bound shows the probe waited for the 1s deadline instead of giving up early.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);  // far below the sleep: the probe was cut, not waited out
  // The process scan is polled until no process with the marker argument remains, which shows the
  // child was killed and not merely abandoned.
  EXPECT_TRUE(test::eventually_empty([&] { return test::live_processes_with_arg(marker); }).empty());
}

TEST(RunCapabilityProbe, CancelDuringTheRunStopsIt) {
  std::atomic<bool> cancel{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(200ms);
    cancel.store(true, std::memory_order_release);
  });
  const auto start = Clock::now();
  auto r = probe_sh("sleep 30", Clock::now() + 10s, &cancel);
  setter.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Provider help or version check timed out, was cancelled, or exceeded its output limit");
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(RunCapabilityProbe, DescendantHoldingPipesIsAbandonedAndKilled) {
  const std::string marker = unique_marker();
  const auto start = Clock::now();
  // The background sleep inherits the pipes, so they never close. The probe must still return the
  // foreground output, then kill the sleeper.
  auto r = probe_sh("sleep " + marker + " & printf 'usage: x'");
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, "usage: x\n");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);  // far below the sleep: the probe was cut, not waited out
  EXPECT_TRUE(test::eventually_empty([&] { return test::live_processes_with_arg(marker); }).empty());
}

TEST(RunCapabilityProbe, ChildSeesOnlyTheAllowListPwdAndNoColor) {
  test::EnvOverrides env;
  env.set("ANTHROPIC_API_KEY", "k").set("GH_TOKEN", "t").set("QUILLHART_HOME", "/q").set("LC_ALL", "en_US.UTF-8");
  test::TempDir tmp;
  const std::atomic<bool> cancel{false};
  // env prints exactly the environment it received, which makes the filtering visible in the
  // output.
  auto r = run_capability_probe("/usr/bin/env", tmp.path(), {}, cancel, Clock::now() + 5s);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // API keys, tokens and QUILLHART_ variables must be dropped, and LC_ALL kept. NO_COLOR=1 and a
  // PWD equal to the working directory are added.
  EXPECT_EQ(r->find("ANTHROPIC_API_KEY"), std::string::npos);
  EXPECT_EQ(r->find("GH_TOKEN"), std::string::npos);
  EXPECT_EQ(r->find("QUILLHART_"), std::string::npos);
  EXPECT_EQ(r->find("GIT_PAGER"), std::string::npos);
  EXPECT_NE(r->find("NO_COLOR=1\n"), std::string::npos);
  EXPECT_NE(r->find("LC_ALL=en_US.UTF-8\n"), std::string::npos);
  EXPECT_NE(r->find("PWD=" + tmp.path().string() + "\n"), std::string::npos);
}

}  // namespace
}  // namespace qh
