/*
 * Checks which agents may take over work. continuation_candidates keeps the policy's order and
 * drops agents that are not installed, the source, rate-limited agents and, with skip_busy, busy
 * agents. no_candidate_reason explains an empty result from the inputs alone. The helpers over
 * limit records are checked as well.
 */
#include "policy/eligibility.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

using A = AgentKind;

TEST(ContinuationEligibility, CandidatesAndTheReasonWhenThereAreNone) {
  struct EligibilityCase {
    const char* name;
    std::vector<A> order;
    bool skip_busy;
    // The inputs in order: installed agents, rate-limited agents, busy agents, and the source
    // agent if there is one.
    EligibilityInputs in;
    std::vector<A> candidates;
    std::string_view reason;  // when there are none
  };
  // For "limited agents skipped": Claude is the source and Codex is limited, so of Claude, Codex
  // and Pi only Pi is left.
  const std::vector<EligibilityCase> cases = {
      {"policy order kept", {A::Pi, A::Codex, A::Claude}, true, {{A::Codex, A::Pi}, {}, {}, std::nullopt},
       {A::Pi, A::Codex}, ""},
      {"source never a candidate", {A::Claude, A::Codex}, true, {{A::Claude, A::Codex}, {}, {}, A::Claude},
       {A::Codex}, ""},
      {"limited agents skipped", {A::Claude, A::Codex, A::Pi}, true, {{A::Codex, A::Pi}, {A::Codex}, {}, A::Claude},
       {A::Pi}, ""},
      {"busy skipped with skip_busy", {A::Codex, A::Pi}, true, {{A::Codex, A::Pi}, {}, {A::Codex}, std::nullopt},
       {A::Pi}, ""},
      {"busy kept without skip_busy", {A::Codex, A::Pi}, false, {{A::Codex, A::Pi}, {}, {A::Codex}, std::nullopt},
       {A::Codex, A::Pi}, ""},
      {"only the source installed", {A::Claude, A::Codex}, true, {{A::Claude}, {}, {}, A::Claude}, {},
       "no other agent is installed"},
      {"nothing installed", {A::Claude}, true, {{}, {}, {}, std::nullopt}, {}, "no other agent is installed"},
      {"every other one limited", {A::Claude, A::Codex}, true, {{A::Claude, A::Codex}, {A::Codex}, {}, A::Claude},
       {}, "every other installed agent is currently rate-limited"},
      {"order leaves the eligible out", {A::Claude}, true, {{A::Claude, A::Codex}, {}, {}, A::Claude}, {},
       "the failover order excludes every eligible agent"},
      {"empty order", {}, true, {{A::Codex}, {}, {}, std::nullopt}, {},
       "the failover order excludes every eligible agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p{FailoverMode::Suggest, c.order, c.skip_busy};
    EXPECT_EQ(continuation_candidates(p, c.in), c.candidates);
    if (c.candidates.empty()) {
      // The reason takes no policy: with Codex installed, nothing limited and no source, "empty
      // order" still gets the order reason.
      EXPECT_EQ(no_candidate_reason(c.in), c.reason);
    }
  }
}

TEST(ContinuationEligibility, MostRecentLimitIsTheLatestDetection) {
  auto rec = [](A agent, uint64_t at) {
    LimitRecord r;
    r.event.agent = agent;
    r.event.detected_at_unix = at;
    return r;
  };
  EXPECT_EQ(most_recent_limit({}), nullptr);
  const std::vector<LimitRecord> limits = {rec(A::Codex, 100), rec(A::Claude, 300), rec(A::Pi, 200)};
  ASSERT_NE(most_recent_limit(limits), nullptr);
  // Claude's 300 is the latest detection, even though it is listed second.
  EXPECT_EQ(most_recent_limit(limits)->event.agent, A::Claude);
  // limited_agents keeps the order of the records, not the order of their times.
  EXPECT_EQ(limited_agents(limits), (std::vector<A>{A::Codex, A::Claude, A::Pi}));
}

}  // namespace
}  // namespace qh
