/*
 * Tests the automation spending guard, which adds up the run's agent session cost and the day's
 * ledger total for a working folder and, once a cap is reached, stops the given process and
 * returns why. The fixture uses scoped variables to point the agent binary, its config folder and
 * the program's home into a temp folder, so session files and the ledger stay there. A sleeping
 * child stands in for the run being paused. Each test writes a session file with `session` and
 * then calls `check`, or calls the guard directly with another pid.
 */
#include "automations/runner/spending_guard.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "core/clock.h"
#include "core/data_home.h"
#include "cost_cap/cost_ledger.h"
#include "platform/platform.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "support/agent_sessions.h"
#include "support/conversation_rows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SpendingGuardTest : public ::testing::Test {
 protected:
  // Every path the guard reads or writes is set up before any test body runs, so no test touches
  // the real home or config folders.
  void SetUp() override {
    fs::create_directories(workdir_);
    const fs::path bin = tmp_.write("bin/claude", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin, fs::perms::owner_all);
    env_.push_back(std::make_unique<test::ScopedEnv>("QUILLHART_CLAUDE_BIN", bin.string()));
    env_.push_back(std::make_unique<test::ScopedEnv>("CLAUDE_CONFIG_DIR", (tmp_.path() / "claude").string()));
    env_.push_back(std::make_unique<test::ScopedEnv>("QUILLHART_HOME", (tmp_.path() / "qh").string()));
    ChildCommand sleeper("/bin/sleep");
    sleeper.arg("60");
    // `value()` is called without a check, so the fixture relies on the spawn succeeding.
    child_ = std::make_unique<ChildProcess>(std::move(sleeper.spawn()).value());
  }
  // Killing the whole group and reaping it ensures the sleeper, stopped or not, does not outlive
  // the test.
  void TearDown() override { child_kill_group_and_reap(*child_); }

  void session(uint64_t output_tokens) {
    // Only the third count, the output tokens, is nonzero, so the session's cost comes from output
    // tokens alone.
    test::write_claude_session_in(tmp_.path() / "claude", workdir_, "sess-1", {"claude-opus-4", 0, output_tokens, 0});
  }
  // A start time of 0 makes every session file count as this run's own.
  std::optional<SpendingPause> check(int64_t started_at_ms = 0) {
    return automation_spending_check(quillhart_home_dir(), AgentKind::Claude, workdir_, child_->pid(), started_at_ms);
  }

  test::TempDir tmp_;
  fs::path workdir_ = tmp_.path() / "work";
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
  std::unique_ptr<ChildProcess> child_;
};

TEST_F(SpendingGuardTest, SessionCapReachedExactlyPausesTheProcess) {
  // The cost equals the cap exactly, so the guard pauses when the cap is reached and does not wait
  // for it to be passed.
  session(200'000);  // $15.00 at $75 per million output tokens
  auto pause = check();
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->stop_sentence, "Stopped at $15.00 \xE2\x80\x94 session cap is $15.00. Raise the cap to resume.");
  EXPECT_EQ(pause->notice, pause->stop_sentence +
                               " The process is paused, not killed: resume it with `quillhart cost-cap resume "
                               "<session>` (or `kill -CONT <pid>` if no pause record was saved), or raise the cap "
                               "with `quillhart cost-cap set` and restart.");
  // The stop is polled for, with a 10 s limit, because the signal takes effect on the child
  // asynchronously.
  EXPECT_TRUE(test::wait_until([&] { return platform::process_is_stopped(child_->pid()) == true; }, 10s));
  // A reached cap still records the spend in the working folder's ledger.
  EXPECT_TRUE(fs::exists(workdir_ / ".quillhart" / "cost.jsonl"));
}

TEST_F(SpendingGuardTest, BelowTheCapsNothingHappens) {
  // 100,000 tokens cost $7.50, half the session cap.
  session(100'000);
  EXPECT_FALSE(check());
  EXPECT_EQ(platform::process_is_stopped(child_->pid()), false);
}

TEST_F(SpendingGuardTest, DayTotalOfTheLedger) {
  session(2'000);  // $0.15
  // The session's $0.15 plus 39.95 on the ledger gives $40.10, which passes the $40.00 day cap
  // while the session stays far below its own cap.
  ASSERT_TRUE(cost_record_spend(workdir_, "other-session", 39.95).ok());
  auto pause = check();
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->stop_sentence, "Stopped at $40.10 \xE2\x80\x94 today cap is $40.00. Raise the cap to resume.");
}

TEST_F(SpendingGuardTest, SessionOlderThanTheRunIsNotItsOwn) {
  session(400'000);
  // At 400,000 tokens ($30) this session would pass the cap, but the run is said to start a minute
  // from now, so the session file predates it and is not counted.
  EXPECT_FALSE(check(clock_now_ms() + 60'000));
  EXPECT_EQ(platform::process_is_stopped(child_->pid()), false);
}

TEST_F(SpendingGuardTest, UnreadableLedgerPausesWithTheReason) {
  session(1'000);
  // A directory at the ledger's path makes reading it fail, and the guard answers by pausing
  // rather than letting the run go on unmetered.
  fs::create_directories(workdir_ / ".quillhart" / "cost.jsonl");
  auto pause = check();
  ASSERT_TRUE(pause);
  EXPECT_TRUE(pause->stop_sentence.starts_with("cost guard cannot record spend, run paused: read cost ledger "))
      << pause->stop_sentence;
  EXPECT_TRUE(test::wait_until([&] { return platform::process_is_stopped(child_->pid()) == true; }, 10s));
}

TEST_F(SpendingGuardTest, SignalThatCannotBeDeliveredIsSaid) {
  session(400'000);
  ChildCommand gone("/bin/true");
  ChildProcess done = std::move(gone.spawn()).value();
  // The child has exited and been reaped, so its pid names no process and the stop signal fails;
  // the pause is still returned, with the failure added to the notice.
  ASSERT_TRUE(done.wait().ok());
  auto pause = automation_spending_check(quillhart_home_dir(), AgentKind::Claude, workdir_, done.pid(), 0);
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->notice, pause->stop_sentence + " (could not deliver the pause signal: No such process)");
}

}  // namespace
}  // namespace qh
