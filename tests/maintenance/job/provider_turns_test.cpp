// Provider turns through the driver: a limit that hands the job to the
// second provider, a limit that parks it waiting for a provider and the
// next run that resumes the same session, and a cancellation from another
// process (the real `maint cancel`) during a turn.

#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/clock.h"
#include "handoff/ledger.h"
#include "maintenance/job/driver_fixture.h"
#include "maintenance/job/lease_keeper.h"
#include "maintenance/job/turns.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_recovery.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

bool process_gone(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ::kill(pid, 0) != 0;
}

TEST_F(DriverTest, ALimitHandsTheJobToTheSecondProvider) {
  const int64_t reset = clock_now_ms() / 1000 + 5400;
  standin({{"STANDIN_RUN_OUTPUT_1", fmt::format("Claude AI usage limit reached|{}", reset)},
           {"STANDIN_RUN_SCRIPT_2", script("fix", "printf 'fixed\\n' > src/app.txt\n")}});
  admit();
  const JobRunResult r = drive_ok();
  EXPECT_EQ(r.job.state, JobState::Completed);
  EXPECT_EQ(states(), (std::vector<std::string>{"admitted", "claimed", "preparing", "reproducing", "running",
                                                 "limit_detected", "handing_off", "resumed", "checking",
                                                 "evidence_generating", "opening_pr", "completed"}));
  const auto rows = attempts();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].provider, "claude");
  EXPECT_EQ(rows[0].outcome, AttemptOutcome::Limited);
  EXPECT_EQ(rows[0].failure_category, FailureCategory::ProviderLimit);
  EXPECT_EQ(rows[0].resets_at_ms, reset * 1000);
  EXPECT_EQ(rows[1].provider, "codex");
  EXPECT_EQ(rows[1].turn, 2u);
  EXPECT_EQ(rows[1].outcome, AttemptOutcome::Completed);
  EXPECT_EQ(r.job.handoff_count, 1u);
  EXPECT_EQ(r.job.outcome->providers, (std::vector<std::string>{"claude", "codex"}));
  // The handoff's ledger receipt is settled once the fix is committed.
  auto lock = ledger_lock(repo_);
  ASSERT_TRUE(lock.ok());
  auto receipts = ledger_read_entries(*lock, repo_);
  ASSERT_TRUE(receipts.ok());
  ASSERT_EQ(receipts->size(), 1u);
  EXPECT_EQ(receipts->front().status.state, LedgerState::Launched);
  EXPECT_TRUE(fs::exists(ctx_.evidence_dir / "handoffs" / "handoff-1.json"));
}

TEST_F(DriverTest, ALimitWithoutAllowanceParksTheJobAndTheNextRunResumesTheSession) {
  set_providers({PolicyProvider::Claude});
  standin({{"STANDIN_SESSION_ID", "sess-1"},
           {"STANDIN_RUN_SCRIPT_1", script("half", "printf 'half\\n' > src/app.txt\n")},
           {"STANDIN_RUN_OUTPUT_1", "Claude AI usage limit reached"},
});
  admit();
  const JobRunResult first = drive_ok();
  EXPECT_EQ(first.job.state, JobState::WaitingForProvider);
  EXPECT_EQ(first.job.failure->category, FailureCategory::ProviderLimit);
  ASSERT_TRUE(first.job.outcome->waiting.has_value());
  EXPECT_EQ(first.job.outcome->waiting->limited_provider, "claude");
  EXPECT_TRUE(first.job.outcome->waiting->max_handoffs_reached);
  // The waiting job keeps a head to find its workspace by.
  EXPECT_EQ(first.job.head_sha, base_);
  EXPECT_TRUE(fs::exists(ctx_.evidence_dir / "attempt-1" / "partial.json"));
  EXPECT_EQ(file_text(repo_ / "src" / "app.txt"), "half\n");
  const auto limited = attempts();
  ASSERT_EQ(limited.size(), 1u);
  ASSERT_TRUE(limited[0].session_ref.has_value());
  const std::string session = *limited[0].session_ref;

  // Queued and admitted again, the next run continues claude's session.
  ASSERT_TRUE(job_store_retry_job(store(), "local", job_.job_id, "local-operator", kT0 + 1).ok());
  auto relet = job_store_acquire_lease(store(), "local", job_.job_id, "worker-2", kT0 + 2);
  ASSERT_TRUE(relet.ok()) << relet.error().to_string();
  ASSERT_TRUE(job_store_transition_job(store(), *relet, JobState::Admitted, JobTransition{}, kT0 + 3).ok());
  ctx_.lease = *relet;
  const fs::path args_file = sb_.dir().path() / "args2";
  standin({{"STANDIN_SESSION_ID", "sess-1"},
           {"STANDIN_RUN_ARGS_FILE", args_file.string()},
           {"STANDIN_RUN_SCRIPT", script("fix", "printf 'fixed\\n' > src/app.txt\n")}});
  const JobRunResult second = drive_ok();
  EXPECT_EQ(second.job.state, JobState::Completed);
  const auto steps = step_lines(second.steps);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps[1], "resume pass claude can run again; continuing session " + session);
  EXPECT_NE(std::find(steps.begin(), steps.end(), "restore pass the earlier turn's partial work is back in the worktree"),
            steps.end());
  std::string args = file_text(args_file);
  std::replace(args.begin(), args.end(), '\0', ' ');
  EXPECT_NE(args.find("--resume " + session), std::string::npos) << args;
  EXPECT_EQ(second.job.attempt_number, 2u);
}

TEST_F(DriverTest, MaintCancelDuringATurnStopsTheAgentAndKeepsPartialEvidence) {
  const fs::path pid_file = sb_.dir().path() / "agent.pid";
  standin({{"STANDIN_RUN_PID_FILE", pid_file.string()}, {"STANDIN_RUN_SLEEP", "120"}});
  admit();
  auto stop_flag = ctx_.stop.own_flag;
  LeaseKeeperSettings settings;
  settings.check_interval = std::chrono::milliseconds(200);
  auto keeper = job_lease_keeper_start(home(), lease_, stop_flag, settings);
  ASSERT_TRUE(keeper.ok()) << keeper.error().to_string();
  Result<JobRunResult> result = AppError("not run");
  std::thread driver([&] { result = drive(); });
  ASSERT_TRUE(file_appears(pid_file));
  const pid_t agent = std::stoi(file_text(pid_file));
  RunOptions cancel;
  cancel.args = {"maint", "cancel", job_.job_id};
  cancel.env = {{"QUILLHART_HOME", home().string()}};
  const auto asked = std::chrono::steady_clock::now();
  const RunResult cancelled = sb_.run(cancel);
  EXPECT_EQ(cancelled.exit_code, 0) << cancelled.err;
  driver.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
  // The final transition gives the lease back, so what the keeper says of
  // it afterwards is not asked here.
  job_lease_keeper_stop(*keeper);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result->job.state, JobState::Cancelled);
  EXPECT_TRUE(process_gone(agent));
  EXPECT_TRUE(fs::exists(ctx_.evidence_dir / "attempt-1" / "partial.json"));
  const auto rows = attempts();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, AttemptOutcome::Cancelled);
}

TEST(ProviderTurnHelpers, HandoffCauseFromTheLimitReport) {
  AttemptLimitWait wait;
  wait.detail = "limit";
  wait.resets_at_ms = 1'700'000'000'999;
  EXPECT_EQ(handoff_cause_from_limit(wait).resets_at_unix, 1'700'000'000u);
  wait.resets_at_ms = -1000;
  EXPECT_EQ(handoff_cause_from_limit(wait).resets_at_unix, std::nullopt);
  wait.resets_at_ms = -500;
  EXPECT_EQ(handoff_cause_from_limit(wait).resets_at_unix, 0u);
  wait.resets_at_ms.reset();
  EXPECT_EQ(handoff_cause_from_limit(wait).kind, ProviderOutcomeKind::ProviderLimit);
  wait.billing = true;
  wait.resets_at_ms = 1'700'000'000'000;
  const ProviderOutcome billing = handoff_cause_from_limit(wait);
  EXPECT_EQ(billing.kind, ProviderOutcomeKind::ProviderBilling);
  EXPECT_EQ(billing.message, "limit");
  EXPECT_EQ(billing.resets_at_unix, std::nullopt);
}

TEST(ProviderTurnHelpers, DistinctSessionsKeepFirstSeenOrder) {
  std::vector<JobAttemptRow> rows(4);
  rows[0].provider = "codex";
  rows[0].session_ref = "a";
  rows[1].provider = "codex";
  rows[1].session_ref = "a";
  rows[2].provider = "not-an-agent";
  rows[2].session_ref = "x";
  rows[3].provider = "claude";
  std::vector<RememberedTurn> turns(2);
  turns[0].agent = AgentKind::Codex;
  turns[0].session = "a";
  turns[1].agent = AgentKind::Claude;
  turns[1].session = "b";
  const auto pairs = distinct_provider_sessions(rows, turns);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].agent, AgentKind::Codex);
  EXPECT_EQ(pairs[0].reference, "a");
  EXPECT_EQ(pairs[1].agent, AgentKind::Claude);
  EXPECT_EQ(pairs[1].reference, "b");
}

}  // namespace
}  // namespace qh::test
