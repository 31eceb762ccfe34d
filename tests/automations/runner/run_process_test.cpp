#include "automations/runner/run_process.h"

#include <gtest/gtest.h>

#include <thread>

#include "automations/automation_run_store.h"
#include "automations/run_queue.h"
#include "provider_driver/captured_runners.h"
#include "core/data_home.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "support/agent_sessions.h"
#include "support/automation_rows.h"
#include "support/conversation_rows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::atomic<bool> kRunProcessNeverStopped{false};

class RunProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = test::queued_run(test::command_automation(tmp_.path().string(), "/bin/sh"));
    run_.status = "running";
    test::store_run(store_, run_);
  }
  RunProgress progress(std::optional<AgentKind> agent = std::nullopt) {
    return RunProgress{
        store_, run_, agent, tmp_.path(), quillhart_home_dir(), Clock::now() - kRunSpendingCheckEvery, {}, {}, {}};
  }
  Result<ChildRunResult> run(const std::string& script, std::chrono::seconds limit, RunProgress& p,
                             const std::atomic<bool>& stop = kRunProcessNeverStopped) {
    ChildCommand cmd("/bin/sh");
    cmd.arg("-c").arg(script);
    return run_automation_process(cmd, limit, stop, p);
  }

  test::TempDir tmp_;
  TaskStore store_ = test::open_test_store(tmp_.path() / "tasks");
  AutomationRun run_;
};

TEST_F(RunProcessTest, ExitCodesAndSignals) {
  RunProgress p = progress();
  auto zero = run("echo out; echo err >&2", 30s, p);
  ASSERT_TRUE(zero.ok()) << zero.error().to_string();
  EXPECT_EQ(zero->exit_code(), 0);
  EXPECT_FALSE(capture_stop_name(zero->end));
  EXPECT_EQ(zero->out, "out\n");
  EXPECT_EQ(zero->err, "err\n");
  auto three = run("exit 3", 30s, p);
  EXPECT_EQ(three->exit_code(), 3);
  auto killed = run("kill -9 $$", 30s, p);
  EXPECT_EQ(killed->exit_code(), std::nullopt);
  EXPECT_FALSE(capture_stop_name(killed->end));
}

TEST_F(RunProcessTest, ShortTimeLimit) {
  RunProgress p = progress();
  const auto start = Clock::now();
  // The output is saved by a progress step (every 400 ms), not at the end:
  // the limit leaves a loaded machine seconds to start the shell and print
  // before the last step that can save it.
  auto r = run("echo partial; sleep 60", 5s, p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(capture_stop_name(r->end), "timedOut");
  EXPECT_EQ(r->exit_code(), std::nullopt);
  EXPECT_LT(Clock::now() - start, 20s);
  // The progress steps saved what was printed so far (redacted text has no
  // final line feed).
  EXPECT_EQ(test::load_run(store_, run_.id).stdout_text, "partial");
}

TEST_F(RunProcessTest, CancelRecordedMidRunStopsTheGroup) {
  const fs::path pid_file = tmp_.path() / "pids";
  std::thread canceller([&] {
    test::wait_until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }, 30s);
    auto store = task_store_open_at(tmp_.path() / "tasks");
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(automation_run_cancel(*store, run_.automation.workspace, run_.id, 1).ok());
  });
  RunProgress p = progress();
  auto r = run("sleep 60 & echo $! > '" + pid_file.string() + "'; wait", 60s, p);
  canceller.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(capture_stop_name(r->end), "cancelled");
  const pid_t background = std::stoi(test::read_all(pid_file));
  EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(background); }, 30s));
}

TEST_F(RunProcessTest, StopFlagStopsTheRun) {
  const fs::path started = tmp_.path() / "started";
  std::atomic<bool> stop{false};
  // Raised once the run's process is up, so it is the running process the
  // flag stops, not the start.
  std::thread raiser([&] {
    test::wait_until([&] { return fs::exists(started); }, 60s);
    stop.store(true);
  });
  RunProgress p = progress();
  auto r = run("touch '" + started.string() + "'; sleep 120", 120s, p, stop);
  raiser.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(capture_stop_name(r->end), "cancelled");
  EXPECT_TRUE(fs::exists(started));
}

TEST_F(RunProcessTest, OutputLimitKeepsTheFirstTwoMebibytes) {
  RunProgress p = progress();
  // Passing the cap ends the run at once; the time limit is only a net, far
  // past anything a loaded machine takes to pipe 3 MiB, and the sleep
  // outlasts it so that the run cannot end by itself first.
  auto r = run("head -c 3145728 /dev/zero | tr '\\0' a; sleep 600", 300s, p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(capture_stop_name(r->end), "outputLimit");
  EXPECT_EQ(r->out, std::string(2097152, 'a'));
}

TEST_F(RunProcessTest, RunThatVanishesEndsSupervision) {
  RunProgress p = progress();
  std::thread remover([&] {
    TaskStore store = test::open_test_store(tmp_.path() / "tasks");
    test::wait_until([&] { return test::load_run(store, run_.id).stdout_text == "up\n"; }, 30s);
    test::exec_sql(store, "DELETE FROM automation_runs");
  });
  auto r = run("echo up; sleep 60", 60s, p);
  remover.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Query returned no rows");
}

TEST_F(RunProcessTest, SpendingPauseStillInForceAtTheEnd) {
  test::ScopedEnv bin("QUILLHART_CLAUDE_BIN", "/bin/true");
  test::ScopedEnv config("CLAUDE_CONFIG_DIR", (tmp_.path() / "claude").string());
  test::ScopedEnv home("QUILLHART_HOME", (tmp_.path() / "qh").string());
  const fs::path transcript =
      test::write_claude_session_in(tmp_.path() / "claude", tmp_.path(), "sess-1", {"claude-opus-4", 0, 400'000, 0});
  // The session changed after the run started, so it counts as the run's.
  // Its time is set ahead of the clock instead of being touched by the run:
  // the one spending check that comes round before the limit (with the first
  // progress step, which always precedes the end) then finds it however late
  // a loaded machine lets the run's shell get to a touch.
  fs::last_write_time(transcript, fs::file_time_type::clock::now() + 1h);
  RunProgress p = progress(AgentKind::Claude);
  auto r = run("sleep 60", 2s, p);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(capture_stop_name(r->end), "timedOut");
  EXPECT_EQ(p.pause_in_force, "Stopped at $30.00 \xE2\x80\x94 session cap is $15.00. Raise the cap to resume.");
}

TEST_F(RunProcessTest, StepThatPausesSavesItsNotice) {
  test::ScopedEnv bin("QUILLHART_CLAUDE_BIN", "/bin/true");
  test::ScopedEnv config("CLAUDE_CONFIG_DIR", (tmp_.path() / "claude").string());
  test::ScopedEnv home("QUILLHART_HOME", (tmp_.path() / "qh").string());
  test::write_claude_session_in(tmp_.path() / "claude", tmp_.path(), "sess-1", {"claude-opus-4", 0, 400'000, 0});
  ChildCommand sleeper("/bin/sleep");
  sleeper.arg("60");
  ChildProcess child = std::move(sleeper.spawn()).value();
  RunProgress p = progress(AgentKind::Claude);
  std::optional<std::string> pause;
  auto step = run_progress_step(p, "out", "err", child.pid(), 0, pause);
  child_kill_group_and_reap(child);
  ASSERT_TRUE(step.ok()) << step.error().to_string();
  EXPECT_FALSE(*step);
  const AutomationRun saved = test::load_run(store_, run_.id);
  EXPECT_TRUE(saved.stderr_text.starts_with("err\n\nquillhart: Stopped at $30.00 \xE2\x80\x94 session cap is $15.00. "
                                            "Raise the cap to resume. The process is paused, not killed:"))
      << saved.stderr_text;
  EXPECT_EQ(saved.stdout_text, "out");
  // A later step sets the output afresh, without the notice; no check is due yet.
  ASSERT_TRUE(run_progress_step(p, "out", "err", child.pid(), 0, pause).ok());
  EXPECT_EQ(test::load_run(store_, run_.id).stderr_text, "err");
}

TEST(RedactedStream, ReusesTheTextWhileTheStreamHasNotGrown) {
  test::ScopedEnv secret("QH_STREAM_TOKEN", "abcdefgh");
  RedactedStream s;
  EXPECT_EQ(s.update("x abcdefgh"), "x [REDACTED]");
  const std::string* first = &s.text;
  EXPECT_EQ(&s.update("x abcdefgh"), first);
  EXPECT_EQ(s.update("x abcdefgh y"), "x [REDACTED] y");
}

}  // namespace
}  // namespace qh
