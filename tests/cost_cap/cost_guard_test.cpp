/*
 * Tests cost_guard_check, which prices a session's token usage, appends the spend to the workspace
 * ledger, compares session and day spend with the caps, and on a hit stops the given process and
 * records the pause. It also tests cost_guard_pause_session and cost_guard_fail_closed directly.
 * Forked Sleeper children receive the signals, and the tests confirm their state through waitid
 * and probe_process.
 */
#include "cost_cap/cost_guard.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>

#include "core/data_home.h"
#include "cost_cap/cost_ledger.h"
#include "cost_cap/paused_sessions.h"
#include "cost_cap/process_probe.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// A child process that waits to be stopped, continued and killed.
class Sleeper {
 public:
  // The child waits forever; the parent keeps its pid for signalling.
  Sleeper() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  // The destructor ends the child, so none outlives a test, even after a failed assertion.
  ~Sleeper() { end(); }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  void end() {
    // After reaping, pid_ is -1, so a second call (end followed by the destructor) does nothing.
    // Without this guard, kill on -1 would signal every process the caller may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Waits until the kernel reports it stopped.
  bool stopped() const {
    siginfo_t info{};
    // WNOWAIT leaves the stop state in place, so repeated calls keep returning true. The si_pid
    // check confirms the report is about this child.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOWAIT) == 0 && info.si_pid == pid_;
  }

 private:
  pid_t pid_ = -1;
};

// output defaults to 0, so most tests price input tokens only.
SessionTokenUsage usage(std::optional<std::string> model, uint64_t input, uint64_t output = 0) {
  SessionTokenUsage u;
  u.model = std::move(model);
  u.input_tokens = input;
  u.output_tokens = output;
  return u;
}

class CostGuardTest : public ::testing::Test {
 protected:
  fs::path ws() const { return tmp / "ws"; }
  void SetUp() override { fs::create_directories(ws()); }

  test::TempDir tmp;
  test::ScopedEnv home{"QUILLHART_HOME", (tmp / "qh").string()};
};

TEST_F(CostGuardTest, ASessionAtItsCapExactlyIsPausedAndRecorded) {
  Sleeper agent;
  // 5 million input tokens of claude-sonnet-4-5 at $3: exactly $15.
  auto notice =
      cost_guard_check(quillhart_home_dir(), ws(), "sess-1", usage("claude-sonnet-4-5", 5'000'000), agent.pid());
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->text, std::string("Stopped at $15.00 \xE2\x80\x94 session cap is $15.00. Raise the cap to resume. ") +
                              std::string(kCostGuardResumeHint));
  EXPECT_EQ(notice->cost, 15.0);
  EXPECT_FALSE(notice->fail_closed);
  EXPECT_TRUE(agent.stopped());
  const auto records = paused_sessions_load(ws());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].session_id, "sess-1");
  EXPECT_EQ(records[0].pid, agent.pid());
  EXPECT_EQ(records[0].uid, ::getuid());
  EXPECT_EQ(records[0].command, *probe_process(agent.pid()).command);
  EXPECT_EQ(test::file_mode(paused_sessions_path(ws())), 0600u);
}

TEST_F(CostGuardTest, TheDayCapCountsEverySessionOfTheDay) {
  Sleeper agent;
  // The ledger already holds $38 for another session today. One million input tokens at $3 per
  // million adds $3, giving $41 against the $40 day cap, while the session's $3 stays under its
  // $15 cap.
  tmp.write("ws/.quillhart/cost.jsonl",
            "{\"date\":\"" + today_utc_date_string() + "\",\"session_id\":\"earlier\",\"cost_usd\":38.0,\"ts\":1}\n");
  auto notice =
      cost_guard_check(quillhart_home_dir(), ws(), "sess-2", usage("claude-sonnet-4-5", 1'000'000), agent.pid());
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->text.rfind("Stopped at $41.00 \xE2\x80\x94 today cap is $40.00. Raise the cap to resume. ", 0), 0u)
      << notice->text;
  EXPECT_TRUE(agent.stopped());
}

TEST_F(CostGuardTest, BelowTheCapsNothingHappensButTheSpendIsRecorded) {
  Sleeper agent;
  EXPECT_FALSE(cost_guard_check(quillhart_home_dir(), ws(), "sess-3", usage("gpt-5", 1000), agent.pid()).has_value());
  // Spend below the caps is still appended to the ledger under the session id, and no pause record
  // is written.
  EXPECT_NE(test::read_all(ws() / ".quillhart" / "cost.jsonl").find("\"session_id\":\"sess-3\""), std::string::npos);
  EXPECT_TRUE(paused_sessions_load(ws()).empty());
}

TEST_F(CostGuardTest, AUsageWithoutTokensIsNeitherPricedNorRecorded) {
  Sleeper agent;
  // With zero tokens, not even an unknown or missing model is looked up. No ledger is created and
  // the process is left running.
  EXPECT_FALSE(cost_guard_check(quillhart_home_dir(), ws(), "fresh", usage(std::nullopt, 0), agent.pid()).has_value());
  EXPECT_FALSE(
      cost_guard_check(quillhart_home_dir(), ws(), "fresh", usage("mystery-model", 0), agent.pid()).has_value());
  EXPECT_FALSE(fs::exists(ws() / ".quillhart" / "cost.jsonl"));
  EXPECT_TRUE(probe_process(agent.pid()).exists);
  EXPECT_FALSE(probe_process(agent.pid()).stopped);
}

// When spend cannot be known (no model, a model with no price, or an unreadable ledger), the guard
// fails closed: it stops the process, marks the notice fail_closed and delivered, and prefixes the
// reason.
TEST_F(CostGuardTest, SpendThatCannotBeKnownPausesTheAgent) {
  struct CostGuardCase {
    const char* name;
    std::optional<std::string> model;
    std::string ledger;
    std::string reason;
  };
  const std::string ledger = (ws() / ".quillhart" / "cost.jsonl").string();
  const std::vector<CostGuardCase> cases = {
      {"no model named", std::nullopt, "", "no price known for model (unknown)"},
      {"model without a price", "mystery-model", "", "no price known for model mystery-model"},
      {"corrupt ledger", "gpt-5", "not json\n", "corrupt cost ledger at " + ledger},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error_code overload keeps a missing directory from throwing, so each case starts without
    // a ledger.
    fs::remove_all(ws() / ".quillhart", ec);
    if (!c.ledger.empty()) tmp.write("ws/.quillhart/cost.jsonl", c.ledger);
    Sleeper agent;
    auto notice = cost_guard_check(quillhart_home_dir(), ws(), "s", usage(c.model, 10), agent.pid());
    ASSERT_TRUE(notice.has_value());
    EXPECT_TRUE(notice->fail_closed);
    EXPECT_TRUE(notice->delivered);
    EXPECT_EQ(notice->text.rfind("cost guard cannot record spend, run paused: " + c.reason, 0), 0u) << notice->text;
    EXPECT_TRUE(agent.stopped());
  }
}

TEST_F(CostGuardTest, APauseThatCannotBeDeliveredSaysSoAndRecordsNothing) {
  Sleeper agent;
  const uint32_t gone = agent.pid();
  agent.end();
  // 20 is both spends and 15 the cap, which matches the message below.
  const CapDecision d{20, 20, 15, CapKind::SessionCap};
  // The pid belongs to a reaped child, so the signal fails. The system error is appended to the
  // stop message and no record is saved.
  const std::string text = cost_guard_pause_session(ws(), "s", d, gone);
  EXPECT_EQ(text, std::string("Stopped at $20.00 \xE2\x80\x94 session cap is $15.00. Raise the cap to resume. (could "
                              "not deliver the pause signal: No such process)"));
  EXPECT_TRUE(paused_sessions_load(ws()).empty());
  auto fail = cost_guard_fail_closed(quillhart_home_dir(), ws(), "s", "why", gone);
  EXPECT_FALSE(fail.delivered);
}

// Records are keyed by session, not pid. The third call replaces the first "s" record even though
// "other" shares its pid, so two records remain, with the replacement after "other".
TEST_F(CostGuardTest, ANewPauseReplacesTheSessionsEarlierRecord) {
  Sleeper first;
  Sleeper second;
  const CapDecision d{20, 20, 15, CapKind::SessionCap};
  cost_guard_pause_session(ws(), "s", d, first.pid());
  cost_guard_pause_session(ws(), "other", d, first.pid());
  cost_guard_pause_session(ws(), "s", d, second.pid());
  const auto records = paused_sessions_load(ws());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].session_id, "other");
  EXPECT_EQ(records[1].session_id, "s");
  EXPECT_EQ(records[1].pid, second.pid());
}

}  // namespace
}  // namespace qh
