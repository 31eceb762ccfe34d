// The maintenance process runner: capped capture that keeps draining, the
// time limit, the stop signal, and descendants that hold a pipe open.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "maintenance/process/process_runner.h"
#include "process_group/child_command.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the script through /bin/sh -c, so one string can start background jobs, redirect streams
// and set the exit status.
ChildCommand shell(const std::string& script) {
  ChildCommand cmd("/bin/sh");
  cmd.arg("-c").arg(script);
  return cmd;
}

// A tool run with the job's limits, as the maintenance runners start it.
Result<ChildRunResult> run_child_captured(ChildCommand& command, uint64_t limit_secs, const StopToken& stop) {
  // tool_limits builds the capture cap, time limit and stop checks from the seconds and the token.
  // Every test here goes through it, so the limits match the ones the maintenance runners get.
  return run_child(command, tool_limits(limit_secs, stop));
}

// Records a failure but does not abort when the run failed or did not end by exiting, so the
// caller's checks still run. The returned reference points into the caller's Result, so that
// Result must outlive it.
const ChildRunResult& exited(const Result<ChildRunResult>& run) {
  EXPECT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_EQ(run->end, ChildEnd::Exited);
  return *run;
}

// Polls every 20 ms until the limit passes, then checks once more, so a condition that turns true
// right at the limit still counts. Tests use it to wait for a killed process to disappear, because
// that does not happen at once.
bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

TEST(ProcessRunner, CapturesBothStreamsAndTheStatus) {
  ChildCommand cmd = shell("printf out; printf err >&2; exit 3");
  auto run = run_child_captured(cmd, 30, StopToken{});
  const ChildRunResult& e = exited(run);
  EXPECT_EQ(e.out, "out");
  EXPECT_EQ(e.err, "err");
  EXPECT_TRUE(WIFEXITED(*e.wait_status));
  EXPECT_EQ(WEXITSTATUS(*e.wait_status), 3);
  EXPECT_FALSE(e.truncated());
}

TEST(ProcessRunner, CapsEachStreamAndKeepsDraining) {
  // 4194304 bytes exactly fills the capture cap, which the next check equates with
  // kChildCaptureCap. Nothing is dropped, so truncated() stays false.
  ChildCommand exact = shell("head -c 4194304 /dev/zero");
  auto at_cap = run_child_captured(exact, 60, StopToken{});
  EXPECT_EQ(exited(at_cap).out.size(), kChildCaptureCap);
  EXPECT_FALSE(exited(at_cap).truncated());
  // Stdout gets one byte past the cap, turned into 'a' so the kept prefix can be compared by
  // content. Stderr then gets 10485760 bytes. The child exits only if both pipes keep being read
  // after the cap is reached.
  ChildCommand over = shell("head -c 4194305 /dev/zero | tr '\\0' 'a'; head -c 10485760 /dev/zero >&2");
  auto past_cap = run_child_captured(over, 60, StopToken{});
  const ChildRunResult& e = exited(past_cap);
  EXPECT_EQ(e.out, std::string(kChildCaptureCap, 'a'));
  EXPECT_EQ(e.err.size(), kChildCaptureCap);
  // Both streams dropped bytes here: one on stdout and 6291456 on stderr.
  EXPECT_TRUE(e.truncated());
}

TEST(ProcessRunner, TimeLimitKillsTheGroup) {
  TempDir tmp;
  // $! is the background sleep's pid, saved so the test can probe it after the run. The shell then
  // waits on it, so only the one-second limit can end the run.
  ChildCommand cmd = shell("sleep 60 & echo $! > " + (tmp / "pid").string() + "; wait");
  const auto start = Clock::now();
  auto run = run_child_captured(cmd, 1, StopToken{});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->end, ChildEnd::TimedOut);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  const pid_t sleeper = std::stoi(read_all(tmp / "pid"));
  // kill with signal 0 sends nothing and fails once the pid is gone. This shows that the limit
  // killed the sleep as well as the shell.
  EXPECT_TRUE(wait_for([&] { return ::kill(sleeper, 0) != 0; }));
}

TEST(ProcessRunner, ADescendantHoldingThePipeIsKilledAfterTheExit) {
  TempDir tmp;
  // The shell exits at once, but the background sleep still holds the inherited stdout pipe.
  // End-of-file never arrives on its own, yet the run must end as Exited and the sleep must be
  // killed.
  ChildCommand cmd = shell("sleep 60 & echo $! > " + (tmp / "pid").string() + "; echo done");
  auto run = run_child_captured(cmd, 120, StopToken{});
  EXPECT_EQ(exited(run).out, "done\n");
  const pid_t sleeper = std::stoi(read_all(tmp / "pid"));
  EXPECT_TRUE(wait_for([&] { return ::kill(sleeper, 0) != 0; }));
}

TEST(ProcessRunner, StopSignalBeforeAndDuringTheRun) {
  TempDir tmp;
  StopToken cancelled = StopToken::with_flag();
  // The token is cancelled before the call, so the child is never started; the marker file is
  // never created.
  cancelled.request_cancel();
  ChildCommand never = shell("touch " + (tmp / "ran").string());
  auto before = run_child_captured(never, 30, cancelled);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->end, ChildEnd::Cancelled);
  EXPECT_FALSE(fs::exists(tmp / "ran"));

  StopToken during = StopToken::with_flag();
  // Waits for the child's marker so that the cancel lands during the run and not before it.
  std::thread canceller([&] {
    wait_for([&] { return fs::exists(tmp / "started"); });
    during.request_cancel();
  });
  ChildCommand slow = shell("touch " + (tmp / "started").string() + "; sleep 60");
  auto run = run_child_captured(slow, 120, during);
  canceller.join();
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->end, ChildEnd::Cancelled);

  StopToken deadline = StopToken::with_flag();
  // A deadline on the token ends the run as Deadline after 300 ms, even though the run's own limit
  // is 120 seconds. The test's three outcomes are Cancelled, Deadline and TimedOut.
  deadline.deadline = Clock::now() + std::chrono::milliseconds(300);
  ChildCommand sleeper = shell("sleep 60");
  auto late = run_child_captured(sleeper, 120, deadline);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->end, ChildEnd::Deadline);
}

TEST(ToolRunner, NamesTheProgramInItsErrors) {
  ChildCommand sleeper("/bin/sleep");
  sleeper.arg("60");
  // run_tool_timed turns the time limit, a stop and a start failure into errors, where run_child
  // returns them as end states. The message names the program by its base name and carries the
  // limit in the ToolTimedOut payload.
  auto timed_out = run_tool_timed(sleeper, 1, StopToken{});
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().to_string(), "sleep did not finish within 1s");
  ASSERT_NE(timed_out.error().payload<ToolTimedOut>(), nullptr);
  EXPECT_EQ(timed_out.error().payload<ToolTimedOut>()->seconds, 1u);

  ChildCommand missing("/nonexistent/tool");
  auto failed = run_tool_timed(missing, 5, StopToken{});
  ASSERT_FALSE(failed.ok());
  // Only the prefix is checked, because the rest of the message is the system's error text.
  EXPECT_EQ(failed.error().to_string().rfind("could not run tool: could not start the process: ", 0), 0u)
      << failed.error().to_string();

  StopToken stop = StopToken::with_flag();
  stop.request_cancel();
  ChildCommand echo("/bin/echo");
  auto stopped = run_tool_timed(echo, 5, stop);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().to_string(), "the job was cancelled");

  // A non-zero exit is not an error here: the output and the raw wait status come back for the
  // caller to judge.
  ChildCommand ok = shell("echo hi; exit 4");
  auto output = run_tool_timed(ok, 5, StopToken{});
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->out, "hi\n");
  EXPECT_EQ(WEXITSTATUS(*output->wait_status), 4);

  EXPECT_EQ(tool_display_name("/usr/bin/gh"), "gh");
  EXPECT_EQ(tool_display_name("gh"), "gh");
  // When the last component is .., the path is shown whole, because there is no file name to take.
  EXPECT_EQ(tool_display_name("/usr/bin/.."), "/usr/bin/..");
}

}  // namespace
}  // namespace qh::test
