/*
 * Tests the captured child runners. run_child with capture_limits does raw capture under an output
 * cap, a time limit, a cancel token and an optional progress hook. Also covered are
 * output_tail_chars and the higher-level runners for shell commands and unattended agents. Each
 * capture reports how it ended through ChildEnd, and exit_code() has a value only when the child
 * exited on its own. A limit ends the run with its own end reason, while a background child
 * holding the pipe is neither waited for nor left alive.
 */
#include "provider_driver/captured_runners.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "process_group/child_command.h"
#include "process_group/child_run.h"
#include "support/conversation_rows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The default cancel flag, which is never raised.
const std::atomic<bool> kCapturedRunNeverCancelled{false};

ChildCommand shell(const std::string& script) {
  ChildCommand c("/bin/sh");
  c.arg("-c").arg(script);
  return c;
}

Result<ChildRunResult> capture(const std::string& script, std::chrono::seconds limit = 30s,
                               const std::atomic<bool>& cancel = kCapturedRunNeverCancelled) {
  ChildCommand c = shell(script);
  // StopToken::watching ties the run to the flag, so raising it ends the capture.
  return run_child(c, capture_limits(limit, StopToken::watching(cancel)));
}

TEST(Capture, ExactlyTheCapIsNoOverflowOneMoreIs) {
  // 2097152 bytes is 2 MiB, exactly the cap: the output is kept whole and the run ends by a normal
  // exit.
  auto exact = capture("head -c 2097152 /dev/zero");
  ASSERT_TRUE(exact.ok()) << exact.error().to_string();
  EXPECT_EQ(exact->end, ChildEnd::Exited);
  EXPECT_EQ(exact->out.size(), 2097152u);
  EXPECT_EQ(exact->exit_code(), 0);

  // One byte more ends the run with OutputCap while the shell would still be sleeping. The output
  // is cut at the cap and no exit code is reported.
  auto over = capture("head -c 2097153 /dev/zero; sleep 30");
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->end, ChildEnd::OutputCap);
  EXPECT_EQ(over->out.size(), 2097152u);
  EXPECT_EQ(over->exit_code(), std::nullopt);
}

TEST(Capture, BackgroundChildHoldingThePipeIsNotWaitedForAndIsKilled) {
  test::TempDir tmp;
  const fs::path pid_file = tmp.path() / "bg.pid";
  const auto start = std::chrono::steady_clock::now();
  auto r = capture("sleep 60 & echo $! > '" + pid_file.string() + "'; echo started");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->end, ChildEnd::Exited);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->exit_code(), 0);
  EXPECT_LT(took, 20s);
  // The shell wrote the background pid to a file. Polling for up to 10s shows the runner killed
  // that process after the shell exited.
  const pid_t bg = std::stoi(test::read_all(pid_file));
  EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(bg); }, 10s));
}

TEST(Capture, TimeLimitStopsTheGroup) {
  auto r = capture("sleep 60", 1s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->end, ChildEnd::TimedOut);
  // capture_stop_name maps the end reason to its camel-case name.
  EXPECT_EQ(capture_stop_name(r->end), "timedOut");
}

TEST(Capture, CancelFlagStopsTheGroup) {
  // Another thread raises the flag once the capture holds the child's first
  // line, so the line is certain to be kept and the child certain to be
  // still running.
  std::atomic<bool> cancel{false};
  std::promise<void> first_line;
  std::thread raiser([&] {
    first_line.get_future().wait();
    cancel.store(true);
  });
  bool told = false;
  ChildCommand c = shell("echo before; sleep 60");
  ChildLimits limits = capture_limits(60s, StopToken::watching(cancel));
  // This hook only signals the raiser and returns false, so the run is stopped by the flag and not
  // by the hook.
  limits.progress = [&](const ChildProgress& v) -> Result<bool> {
    if (!told && v.out == "before\n") {
      told = true;
      first_line.set_value();
    }
    return false;
  };
  auto r = run_child(c, limits);
  // If the line never arrived, the raiser is released anyway, so join cannot block forever.
  if (!told) first_line.set_value();
  raiser.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->end, ChildEnd::Cancelled);
  EXPECT_EQ(r->out, "before\n");
}

TEST(Capture, ProgressHookSeesOutputAndCanStop) {
  ChildCommand c = shell("echo one; sleep 60");
  size_t seen = 0;
  ChildLimits limits = capture_limits(60s);
  limits.progress = [&](const ChildProgress& v) -> Result<bool> {
    seen = v.out.size();
    EXPECT_GT(v.pid, 0);
    // Returning true asks the run to stop, which reports the same end as a raised flag. seen ends
    // at 4, the size of "one\n".
    return v.out == "one\n";
  };
  auto r = run_child(c, limits);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(capture_stop_name(r->end), "cancelled");
  EXPECT_EQ(seen, 4u);
  ChildCommand failing = shell("sleep 60");
  ChildLimits failing_limits = capture_limits(60s);
  // An error returned by the hook stops the run and becomes the run's own error.
  failing_limits.progress = [](const ChildProgress&) -> Result<bool> { return AppError("store went away"); };
  auto e = run_child(failing, failing_limits);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "store went away");
}

TEST(Capture, ProgramThatCannotStart) {
  ChildCommand c("/nonexistent/program");
  auto r = run_child(c, capture_limits(5s));
  ASSERT_FALSE(r.ok());
  // A program that cannot start gives an error rather than a result with an end reason.
  EXPECT_TRUE(r.error().to_string().starts_with("Could not start the configured executable: ")) << r.error().to_string();
}

TEST(OutputTail, KeepsTheLast1500Characters) {
  // Surrounding whitespace is trimmed before the tail is taken.
  EXPECT_EQ(output_tail_chars("  short \n"), "short");
  const std::string exact(1500, 'x');
  EXPECT_EQ(output_tail_chars(exact), exact);
  // 1501 characters exceed the limit by one, so the first character is dropped and a three-byte
  // marker is put in front.
  std::string long_text = "\xC3\xA9" + std::string(1500, 'y');  // 1501 characters
  EXPECT_EQ(output_tail_chars(long_text), "\xE2\x80\xA6" + std::string(1500, 'y'));
  std::string multibyte;
  for (int i = 0; i < 1501; ++i) multibyte += "\xC3\xA9";
  const std::string tail = output_tail_chars(multibyte);
  EXPECT_TRUE(tail.starts_with("\xE2\x80\xA6\xC3\xA9"));
  // The count is in characters, not bytes: 1500 two-byte characters plus the marker make 3 + 3000
  // bytes, and no character is split.
  EXPECT_EQ(tail.size(), 3u + 3000u);
}

TEST(ShellCommand, PassesOnlyOnACleanExit) {
  test::TempDir tmp;
  test::ScopedEnv secret("QH_TEST_TOKEN", "s3cr3t-value");
  // The shell sees CI and QUILLHART_AUTOMATION both set to 1. The scoped variable's value, echoed
  // to stderr, comes back as [REDACTED] after the stdout text.
  auto ok = run_shell_command_captured(tmp.path(), "echo \"$CI $QUILLHART_AUTOMATION\"; echo s3cr3t-value >&2");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->passed);
  EXPECT_EQ(ok->output, "1 1\n[REDACTED]");
  EXPECT_EQ(ok->command, "echo \"$CI $QUILLHART_AUTOMATION\"; echo s3cr3t-value >&2");
  auto failed = run_shell_command_captured(tmp.path(), "exit 3");
  ASSERT_TRUE(failed.ok());
  // A non-zero exit is a completed run that did not pass, not an error.
  EXPECT_FALSE(failed->passed);
}

TEST(UnattendedAgent, AnswerAndStderrTail) {
  test::TempDir tmp;
  const fs::path program = tmp.write("claude", "#!/bin/sh\necho \"$QUILLHART_DOT $1\" >&2\n"
                                               "echo '{\"type\":\"result\",\"result\":\"  all done  \"}'\n");
  fs::permissions(program, fs::perms::owner_all);
  auto r = run_unattended_agent_captured(AgentKind::Claude, program, tmp.path(), "do it");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->succeeded);
  EXPECT_EQ(r->text, "all done");
  // The tail shows QUILLHART_DOT was 1 and the first argument was -p, while the answer is the
  // trimmed result text.
  EXPECT_EQ(r->stderr_tail, "1 -p");
  // A run that exited normally has no stop reason.
  EXPECT_FALSE(r->stop_reason);
}

}  // namespace
}  // namespace qh
