// What the maintenance engine decides when a provider turn ends: reports,
// failures, the handoff target or the wait, and the helpers over lanes and
// attempts.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "process_group/child_command.h"
#include "maintenance/job/handoff_decision.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace qh::test {
namespace {

// Every decision receives this fixed "now", so limit times compare against a known instant. The
// UTC times in the expected messages are renderings of values built from it.
constexpr int64_t kHandoffDecisionNow = 1'800'000'000;

// The lane's readiness check returns the same captured value on every call; nullopt stands for a
// check that gives nothing.
ProviderLane lane(AgentKind agent, std::optional<ProviderReadiness> readiness) {
  return ProviderLane{agent, [readiness] { return readiness; }};
}

// Only the three readiness flags are set, so limited_until keeps its default.
ProviderReadiness ready(AgentKind agent) {
  ProviderReadiness r;
  r.agent = agent;
  r.installed = true;
  r.flags_accepted = true;
  r.signed_in = true;
  return r;
}

// A usage-limit outcome; the reset time is optional so tests can cover both forms.
ProviderOutcome limit(std::optional<uint64_t> resets = std::nullopt) {
  return ProviderOutcome{ProviderOutcomeKind::ProviderLimit, "You've hit your usage limit", resets};
}

const std::vector<AgentKind> kCodexThenClaude = {AgentKind::Codex, AgentKind::Claude};

// The limited provider is always Codex and no agent is listed as having already run. Unless given,
// max is 1, used is 0 and the order is Codex then Claude.
HandoffDecision decide(const std::vector<ProviderLane>& lanes, const ProviderOutcome& outcome, uint8_t max = 1,
                       uint32_t used = 0, std::vector<AgentKind> order = kCodexThenClaude) {
  return choose_handoff_target(lanes, order, max, AgentKind::Codex, outcome, {}, used, kHandoffDecisionNow);
}

// Turns each skip into its user-facing text, so tests compare the messages people see.
std::vector<std::string> skip_texts(const std::vector<SkippedProvider>& skipped) {
  std::vector<std::string> out;
  for (const auto& s : skipped) out.push_back(provider_skip_reason_text(s.agent, s.reason));
  return out;
}

// Claude follows Codex in the order and is ready, so it is picked with no lane skipped.
TEST(HandoffDecision, ALimitedCodexHandsOverToAReadyClaude) {
  const std::vector<ProviderLane> lanes = {lane(AgentKind::Codex, ready(AgentKind::Codex)),
                                           lane(AgentKind::Claude, ready(AgentKind::Claude))};
  const auto d = decide(lanes, limit());
  ASSERT_TRUE(std::holds_alternative<HandoffDecision::Handoff>(d.value));
  EXPECT_EQ(std::get<HandoffDecision::Handoff>(d.value).target, AgentKind::Claude);
  EXPECT_TRUE(std::get<HandoffDecision::Handoff>(d.value).skipped.empty());
  // Outcomes other than limits and billing problems never hand over.
  const auto outage = decide(lanes, ProviderOutcome{ProviderOutcomeKind::ProviderOutage, "529", std::nullopt});
  EXPECT_TRUE(std::holds_alternative<HandoffDecision::NoHandoff>(outage.value));
}

// Each case spoils one field of the only lane's readiness. With no target left, the decision waits
// and carries Codex's own reset time (now + 3600) and category.
TEST(HandoffDecision, WaitsWithTheReasonEachProviderWasSkipped) {
  struct HandoffDecisionCase {
    std::string name;
    std::function<void(ProviderReadiness&)> change;
    std::string reason;
  };
  const std::vector<HandoffDecisionCase> cases = {
      {"signed out", [](ProviderReadiness& r) { r.signed_in = false; },
       "claude is not signed in; run `claude` yourself"},
      {"sign-in unknown", [](ProviderReadiness& r) { r.signed_in.reset(); },
       "claude's sign-in could not be confirmed; run `claude` yourself"},
      {"not installed", [](ProviderReadiness& r) { r.installed = false; }, "claude is not installed"},
      {"flags missing", [](ProviderReadiness& r) { r.flags_accepted = false; },
       "claude's installed version does not declare the flags Quillhart needs; update it"},
      {"limited", [](ProviderReadiness& r) { r.limited_until = kHandoffDecisionNow + 60; },
       "claude reported its own limit until 2027-01-15 08:01 UTC"},
  };
  for (const auto& c : cases) {
    ProviderReadiness r = ready(AgentKind::Claude);
    c.change(r);
    // The reset is an hour after now, and the "limited" case makes Claude's own limit end a minute
    // after now. The wait still reports Codex's reset.
    const auto d = decide({lane(AgentKind::Claude, r)}, limit(kHandoffDecisionNow + 3600));
    ASSERT_TRUE(std::holds_alternative<ProviderWaitData>(d.value)) << c.name;
    const auto& wait = std::get<ProviderWaitData>(d.value);
    EXPECT_EQ(skip_texts(wait.skipped), std::vector<std::string>{c.reason}) << c.name;
    EXPECT_EQ(wait.resets_at_unix, static_cast<uint64_t>(kHandoffDecisionNow + 3600));
    EXPECT_EQ(wait.category, ProviderOutcomeKind::ProviderLimit);
    EXPECT_EQ(wait.limited_provider, AgentKind::Codex);
    // With 0 of 1 handoffs used, the wait comes from the skipped lane, not from the budget.
    EXPECT_FALSE(wait.max_handoffs_reached);
  }
  // A limit that has passed is no reason to skip.
  ProviderReadiness past = ready(AgentKind::Claude);
  // A limited_until equal to now already counts as passed, so this lane is chosen.
  past.limited_until = kHandoffDecisionNow;
  EXPECT_TRUE(std::holds_alternative<HandoffDecision::Handoff>(decide({lane(AgentKind::Claude, past)}, limit()).value));
}

// Claude is signed out, so billing finds no target. It waits like a limit, keeping the billing
// category and no reset time.
TEST(HandoffDecision, BillingHandsOverLikeALimitButWaitsWithoutAResetTime) {
  ProviderReadiness out = ready(AgentKind::Claude);
  out.signed_in = false;
  const ProviderOutcome billing{ProviderOutcomeKind::ProviderBilling, "credit balance is too low", std::nullopt};
  const auto d = decide({lane(AgentKind::Claude, out)}, billing);
  ASSERT_TRUE(std::holds_alternative<ProviderWaitData>(d.value));
  EXPECT_EQ(std::get<ProviderWaitData>(d.value).category, ProviderOutcomeKind::ProviderBilling);
  EXPECT_FALSE(std::get<ProviderWaitData>(d.value).resets_at_unix);
}

TEST(HandoffDecision, UsedUpHandoffsUnreadyLanesAndAgentsWithoutADriver) {
  const std::vector<ProviderLane> lanes = {lane(AgentKind::Claude, ready(AgentKind::Claude))};
  // With 1 of 1 handoffs used, the wait is flagged as budget-bound and lists no skipped lanes.
  const auto maxed = decide(lanes, limit(kHandoffDecisionNow), 1, 1);
  ASSERT_TRUE(std::holds_alternative<ProviderWaitData>(maxed.value));
  EXPECT_TRUE(std::get<ProviderWaitData>(maxed.value).max_handoffs_reached);
  EXPECT_TRUE(std::get<ProviderWaitData>(maxed.value).skipped.empty());

  // A lane whose check gives nothing ends the collection: later lanes are
  // not asked and read as not checked.
  int asked = 0;
  std::vector<ProviderLane> unchecked = {ProviderLane{AgentKind::Claude,
                                                      [&] {
                                                        ++asked;
                                                        return std::optional<ProviderReadiness>();
                                                      }},
                                         ProviderLane{AgentKind::OpenCode, [&] {
                                                        ++asked;
                                                        return std::optional<ProviderReadiness>();
                                                      }}};
  // The order puts OpenCode before Claude, unlike the lane list, and Codex is the limited
  // provider. Exactly one readiness check runs across both lanes, and both remaining agents get a
  // skip reason.
  const auto d = decide(unchecked, limit(), 1, 0, {AgentKind::Codex, AgentKind::OpenCode, AgentKind::Claude});
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(std::holds_alternative<ProviderWaitData>(d.value));
  EXPECT_EQ(skip_texts(std::get<ProviderWaitData>(d.value).skipped),
            (std::vector<std::string>{"opencode has no maintenance engine driver yet", "claude was not checked"}));

  // An agent that already ran in this job.
  const auto ran =
      choose_handoff_target(lanes, kCodexThenClaude, 1, AgentKind::Codex, limit(), {AgentKind::Claude}, 0, kHandoffDecisionNow);
  ASSERT_TRUE(std::holds_alternative<ProviderWaitData>(ran.value));
  EXPECT_EQ(skip_texts(std::get<ProviderWaitData>(ran.value).skipped),
            std::vector<std::string>{"claude already ran in this job"});
}

TEST(HandoffDecision, WaitingRecordsTheWaitAndExplainsIt) {
  // The job id reappears in the resume command inside the detail and in how_to_resume.
  JobRunState run;
  run.job_id = "job-0123456789abcdef0123456789abcdef";
  ProviderWaitData wait;
  wait.limited_provider = AgentKind::Codex;
  wait.resets_at_unix = 1800000000;
  wait.max_handoffs_reached = true;
  wait.skipped = {SkippedProvider{AgentKind::Claude, {ProviderSkipReason::NotInstalled{}}}};
  // The given message comes first, followed by the reset line, then the budget line because
  // max_handoffs_reached is true, then one line per skip reason.
  const StepFailure f = job_wait_for_provider(run, wait, std::string("The handoff to claude was not sent: x."));
  EXPECT_EQ(f.step, "handoff");
  EXPECT_EQ(f.target, JobState::WaitingForProvider);
  EXPECT_EQ(f.category, FailureCategory::ProviderLimit);
  EXPECT_EQ(f.detail,
            "The handoff to claude was not sent: x.\n"
            "codex reported that its limit resets at 2027-01-15 08:00 UTC. After that, run `quillhart maint retry "
            "job-0123456789abcdef0123456789abcdef` to continue in codex's own session.\n"
            "This job already continued with another provider as many times as the policy allows.\n"
            "claude is not installed");
  ASSERT_TRUE(run.wait);
  EXPECT_EQ(run.wait->limited_provider, "codex");
  EXPECT_EQ(run.wait->category, "provider_limit");
  // The reset in seconds becomes milliseconds: 1800000000 × 1000 = 1800000000000.
  EXPECT_EQ(run.wait->resets_at_ms, 1800000000000);
  EXPECT_EQ(run.wait->how_to_resume, "quillhart maint retry job-0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(run.wait->max_handoffs_reached);
  EXPECT_EQ(run.wait->skipped, std::vector<std::string>{"claude is not installed"});
  // Waiting appends a single "handoff" step that names the limited provider.
  ASSERT_EQ(run.steps.size(), 1u);
  EXPECT_EQ(run.steps[0].name, "handoff");
  EXPECT_EQ(run.steps[0].detail, "waiting for codex");

  ProviderWaitData plain;
  plain.limited_provider = AgentKind::Claude;
  plain.category = ProviderOutcomeKind::ProviderBilling;
  // A UINT64_MAX reset cannot be multiplied by 1000 within int64, and the stored milliseconds come
  // out as INT64_MAX. With billing and no message, the detail carries only the retry instruction.
  plain.resets_at_unix = UINT64_MAX;
  // The same run state is reused, so this call replaces run.wait, as the changed category shows.
  const StepFailure g = job_wait_for_provider(run, plain, std::nullopt);
  EXPECT_EQ(g.detail,
            "Run `quillhart maint retry job-0123456789abcdef0123456789abcdef` once claude can run again; "
            "the job continues in claude's own session.");
  EXPECT_EQ(run.wait->resets_at_ms, INT64_MAX);
  EXPECT_EQ(run.wait->category, "provider_billing");
}

TEST(TurnOutcome, ReportsAndFailures) {
  // A known reset is appended in parentheses, a timeout gets fixed wording, a completed turn gives
  // an empty report, and secret-like text is redacted.
  EXPECT_EQ(turn_outcome_report_text(limit(1800000000)), "You've hit your usage limit (resets 2027-01-15 08:00 UTC)");
  EXPECT_EQ(turn_outcome_report_text(limit()), "You've hit your usage limit");
  EXPECT_EQ(turn_outcome_report_text({ProviderOutcomeKind::ProviderTimeout, "", std::nullopt}), "the turn timed out");
  EXPECT_EQ(turn_outcome_report_text({ProviderOutcomeKind::Completed, "", std::nullopt}), "");
  EXPECT_EQ(turn_outcome_report_text({ProviderOutcomeKind::ProviderFailure, "token=abcdef123", std::nullopt}),
            "token=[REDACTED]");

  struct HandoffDecisionCase {
    AgentKind agent;
    ProviderOutcome outcome;
    std::string detail;
    FailureCategory category;
  };
  const std::vector<HandoffDecisionCase> cases = {
      {AgentKind::Codex,
       {ProviderOutcomeKind::ProviderTimeout, "", std::nullopt},
       "codex exceeded attemptTimeoutSeconds (900s)",
       FailureCategory::ProviderTimeout},
      {AgentKind::Codex,
       {ProviderOutcomeKind::ProviderAuthentication, "not logged in", std::nullopt},
       "codex is not signed in (not logged in); run `codex login` yourself, then retry",
       FailureCategory::ProviderAuthentication},
      {AgentKind::Claude,
       {ProviderOutcomeKind::ProviderInvalidModel, "unknown model x", std::nullopt},
       "claude refused its model (unknown model x); choose another in claude's own settings, then retry",
       FailureCategory::Configuration},
      {AgentKind::Claude,
       {ProviderOutcomeKind::ProviderOutage, "529", std::nullopt},
       "claude reported an outage (529); retry once it is healthy",
       FailureCategory::ProviderFailure},
      {AgentKind::Claude,
       {ProviderOutcomeKind::Network, "ECONNRESET", std::nullopt},
       "claude could not reach its service (ECONNRESET)",
       FailureCategory::Network},
      {AgentKind::Claude,
       {ProviderOutcomeKind::ProviderInstallation, "no such file", std::nullopt},
       "claude could not start: no such file",
       FailureCategory::ProviderInstallation},
      {AgentKind::Claude,
       {ProviderOutcomeKind::Cancelled, "", std::nullopt},
       "claude failed: the turn was cancelled",
       FailureCategory::ProviderFailure},
  };
  for (const auto& c : cases) {
    // The 900 is the timeout in seconds quoted in the timeout message. Every case fails at step
    // "provider" and targets Failed. An invalid model maps to Configuration, while an outage or a
    // cancellation maps to ProviderFailure.
    const StepFailure f = provider_turn_failure(c.agent, c.outcome, 900);
    EXPECT_EQ(f.detail, c.detail);
    EXPECT_EQ(f.category, c.category) << c.detail;
    EXPECT_EQ(f.step, "provider");
    EXPECT_EQ(f.target, JobState::Failed);
  }
}

TEST(JobProviders, LanesAttemptsAndTheLatestLimit) {
  // Readiness is nullopt because these helpers only read each lane's agent.
  const std::vector<ProviderLane> lanes = {lane(AgentKind::Claude, std::nullopt), lane(AgentKind::Codex, std::nullopt)};
  // The slot index is the lane's position: Codex is second, so 1. An agent with no lane gives an
  // error instead.
  EXPECT_EQ(*job_provider_slot_index(lanes, AgentKind::Codex), 1u);
  EXPECT_EQ(job_provider_slot_index(lanes, AgentKind::Pi).error().to_string(), "pi has no provider slot in this job");

  auto row = [](uint32_t attempt, uint32_t turn, std::string provider, AttemptOutcome outcome) {
    JobAttemptRow r;
    r.attempt_number = attempt;
    r.turn = turn;
    r.provider = std::move(provider);
    r.outcome = outcome;
    return r;
  };
  // The row with an unknown provider name is passed over, and Codex appears once despite two rows.
  // The expected list is Codex then Claude.
  std::vector<JobAttemptRow> attempts = {row(1, 1, "codex", AttemptOutcome::Failed),
                                         row(1, 2, "no-such-agent", AttemptOutcome::Failed),
                                         row(2, 1, "codex", AttemptOutcome::Completed)};
  EXPECT_EQ(job_distinct_providers(attempts, lanes), (std::vector<AgentKind>{AgentKind::Codex, AgentKind::Claude}));

  // The rows are out of order. The latest by attempt and turn is (3, 2), Claude's Limited row, so
  // the wait comes from it, and "provider_billing" sets billing.
  attempts = {row(3, 2, "claude", AttemptOutcome::Limited), row(3, 1, "codex", AttemptOutcome::Completed)};
  attempts[0].resets_at_ms = 5;
  attempts[0].provider_outcome = "provider_billing";
  attempts[0].session_ref = "s-1";
  const auto wait = latest_attempt_limit_wait(attempts);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->agent, AgentKind::Claude);
  EXPECT_EQ(wait->resets_at_ms, 5);
  EXPECT_TRUE(wait->billing);
  EXPECT_EQ(wait->session_ref, "s-1");
  EXPECT_EQ(wait->attempt_number, 3u);
  attempts[1].turn = 2;  // a full tie: the later row wins
  // After the tie, the winning row is the Completed Codex row, so there is no limit wait.
  EXPECT_FALSE(latest_attempt_limit_wait(attempts));
  // An empty attempt list gives no wait.
  EXPECT_FALSE(latest_attempt_limit_wait({}));
}

TEST(JobProviders, AttemptsOfUnknownProvidersLeaveADebugLine) {
  test::LogCapture capture;
  JobAttemptRow stray;
  stray.attempt_number = 4;
  stray.turn = 1;
  stray.provider = "no-such-agent";
  stray.outcome = AttemptOutcome::Limited;
  // An unknown agent is dropped from the provider list and gives no limit wait, and each of the
  // two helpers leaves exactly one debug line about it.
  EXPECT_EQ(job_distinct_providers({stray}, {}), std::vector<AgentKind>{});
  EXPECT_FALSE(latest_attempt_limit_wait({stray}));
  EXPECT_EQ(capture.count_with({"attempt 4 passed over", "unknown agent no-such-agent"}), 1u) << capture.dump();
  EXPECT_EQ(capture.count_with({"no limit wait from attempt 4", "unknown agent no-such-agent"}), 1u)
      << capture.dump();
}

TEST(JobProviders, FirstNonEmptyOutputLine) {
  // Whitespace-only stdout lines are skipped, so the search falls through to stderr, and spaces
  // inside the found line are kept. Stdout wins when it has a line ("ok" over "err"). A
  // 600-character line is cut to 500, and no line at all gives nullopt.
  EXPECT_EQ(first_nonempty_output_line("  \n\t\n", "\n\nE   AssertionError: 1 != 2\nmore"),
            "E   AssertionError: 1 != 2");
  EXPECT_EQ(first_nonempty_output_line("ok\n", "err"), "ok");
  EXPECT_EQ(first_nonempty_output_line(std::string(600, 'x'), ""), std::string(500, 'x'));
  EXPECT_EQ(first_nonempty_output_line(" \n", ""), std::nullopt);
}

TEST(JobProviders, EngineTurnsDoNotSeeGithubTokens) {
  // The engine's child environment drops the token variable but keeps HOME as set.
  ScopedEnv token("GH_TOKEN", "ghp_secret");
  ScopedEnv home("HOME", "/home/someone");
  ChildCommand cmd("/bin/true");
  engine_provider_child_env(cmd);
  EXPECT_FALSE(cmd.resolved_env_value("GH_TOKEN"));
  EXPECT_EQ(cmd.resolved_env_value("HOME"), "/home/someone");
}

}  // namespace
}  // namespace qh::test
