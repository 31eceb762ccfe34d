/*
 * Tests the limit signature table. limit_signatures exposes 26 rows in a fixed order, and
 * match_limit_signature returns the first row, in table order, whose pattern matches a line for a
 * given agent, or null. Rows 1 to 18 are each bound to one agent and rows 19 to 26 apply to every
 * agent. kBanners gives one sample line per row with its expected kind and confidence. The tests
 * check that each sample lands on its own row for the agents it applies to and never on another
 * agent's own row. They also pin how the patterns treat non-ASCII input.
 */
#include "limits/limit_signatures.h"

#include <gtest/gtest.h>

#include <string>

namespace qh {
namespace {

// The table position (1-based) of the signature that matches `line` for
// `agent`, or 0.
size_t row_for(AgentKind agent, std::string_view line) {
  // Subtracting the table's start turns the returned pointer into a 1-based row, which works
  // because it points into the array limit_signatures() returns; 0 is kept for no match.
  const LimitSignature* sig = match_limit_signature(agent, line);
  return sig ? static_cast<size_t>(sig - limit_signatures().data()) + 1 : 0;
}

// row must equal the banner's index in kBanners plus one, because TableShape compares table[i]
// with kBanners[i] by position.
struct Banner {
  size_t row;
  std::string line;
  LimitKind kind;
  LimitConfidence confidence;
};

using K = LimitKind;
constexpr LimitConfidence H = LimitConfidence::High;
constexpr LimitConfidence M = LimitConfidence::Medium;

// One real-looking banner per signature; none of them is also matched by an
// earlier signature of the agent it binds.
const Banner kBanners[] = {
    {1, "Claude AI usage limit reached|1767225600", K::UsageLimit, H},
    {2, "5-hour limit reached \xE2\x88\x99 resets 3pm", K::UsageLimit, H},
    {3, "You\xE2\x80\x99ve hit your weekly limit \xC2\xB7 resets Oct 6, 1pm (Europe/Berlin)", K::UsageLimit, H},
    {4, "\xE2\x96\xA0 You've hit your usage limit. Upgrade to Pro or try again in 2 hours.", K::UsageLimit, H},
    {5, "stream error: insufficient_quota: You exceeded your current quota", K::QuotaExhausted, H},
    {6, "AI_APICallError: Rate limit exceeded. Please retry later.", K::RateLimit, H},
    {7, "This model's maximum context length is 128000 tokens. However, you requested 131072 tokens.",
     K::ContextFull, H},
    {8, "Error: RESOURCE_EXHAUSTED (code 429): quota exceeded for aiplatform.googleapis.com", K::QuotaExhausted, H},
    {9, "You have exhausted your capacity on this model. Your quota will reset after 2h.", K::QuotaExhausted, H},
    {10, "Retry failed after 3 attempts: 429 Too Many Requests", K::RateLimit, H},
    {11, "Error: Context length exceeded. Try /summarize to free up space.", K::ContextFull, H},
    {12, "You have exceeded your premium request allowance for this month.", K::QuotaExhausted, H},
    {13, "Sorry, you have exceeded your monthly quota for chat messages.", K::QuotaExhausted, H},
    {14, "Error: [rate_limit_exceeded] slow down and retry", K::RateLimit, M},
    {15, "Insufficient balance. Please add credits to continue.", K::QuotaExhausted, H},
    {16, "Error code: 400 - {'error': {'type': 'exceeded_current_quota_error'}}", K::QuotaExhausted, H},
    {17, "You have reached your free Grok Build usage limit.", K::UsageLimit, H},
    {18, "Your team has used all available credits or reached its monthly spending limit.", K::QuotaExhausted, H},
    {19, "Usage limit reached for this account.", K::UsageLimit, M},
    {20, "API responded: rate limited, backing off", K::RateLimit, M},
    {21, "Quota exceeded for requests per minute", K::QuotaExhausted, M},
    {22, "request failed (429), retrying", K::RateLimit, M},
    {23, "Session expired, please log in again.", K::AuthExpired, M},
    {24, "Authentication required to continue", K::AuthExpired, M},
    {25, "Your token has expired", K::AuthExpired, M},
    {26, "HTTP error: 401 Unauthorized", K::AuthExpired, M},
};

// Kind and confidence are compared by position, so reordering either the table or kBanners without
// the other breaks this test.
TEST(LimitSignatures, TableShape) {
  const auto table = limit_signatures();
  ASSERT_EQ(table.size(), 26u);
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].kind, kBanners[i].kind) << i + 1;
    EXPECT_EQ(table[i].confidence, kBanners[i].confidence) << i + 1;
    // Own signatures first, the shared ones from row 19 on.
    EXPECT_EQ(table[i].agent.has_value(), i < 18) << i + 1;
  }
}

// For an agent the row applies to, the exact row must come back, which relies on no earlier row
// matching that banner. For any other agent a bound row must not fire, but the text may still hit
// a shared row.
TEST(LimitSignatures, EachBannerFiresForItsAgentOnly) {
  const auto table = limit_signatures();
  for (const Banner& b : kBanners) {
    const auto& sig = table[b.row - 1];
    for (AgentKind agent : kAllAgents) {
      const size_t row = row_for(agent, b.line);
      if (!sig.agent || *sig.agent == agent) {
        EXPECT_EQ(row, b.row) << agent_kind_name(agent) << ": " << b.line;
      } else {
        // Another agent's own signature never fires; a shared one may.
        EXPECT_TRUE(row == 0 || row >= 19) << agent_kind_name(agent) << " got row " << row << ": " << b.line;
      }
    }
  }
}

TEST(LimitSignatures, HermesHasOnlyTheSharedOnes) {
  // Among kAllAgents this agent alone has no bound rows.
  EXPECT_FALSE(agent_has_own_limit_signature(AgentKind::Hermes));
  for (AgentKind agent : kAllAgents) {
    if (agent != AgentKind::Hermes) {
      EXPECT_TRUE(agent_has_own_limit_signature(agent)) << agent_kind_name(agent);
    }
  }
  // The row 1 banner falls through to shared row 19 for an agent without bound rows. The row 3
  // text matches no shared row at all and gives 0.
  EXPECT_EQ(row_for(AgentKind::Hermes, "Claude AI usage limit reached"), 19u);
  EXPECT_EQ(row_for(AgentKind::Hermes, "You've hit your weekly limit"), 0u);
  EXPECT_EQ(row_for(AgentKind::Hermes, "rate limit exceeded"), 20u);
}

// Row position decides, not where the text sits in the line. The agent that owns row 8 gets 8
// although that text comes last. Another agent gets 20, not 21, although row 21's text comes
// first.
TEST(LimitSignatures, TheFirstRowInTableOrderWins) {
  // The line holds the texts of rows 21, 20 and 8, in that order.
  EXPECT_EQ(row_for(AgentKind::Agy, "quota exceeded; rate limited; RESOURCE_EXHAUSTED"), 8u);
  EXPECT_EQ(row_for(AgentKind::Codex, "quota exceeded; rate limited; RESOURCE_EXHAUSTED"), 20u);
  // Row 1 wins over shared row 19 even though the row 19 text appears earlier in the line.
  EXPECT_EQ(row_for(AgentKind::Claude, "usage limit reached. Claude AI usage limit reached"), 1u);
}

// The classes of the patterns are ASCII, and "." is one UTF-8 character.
TEST(LimitSignatures, AsciiClassesAndUtf8Dot) {
  struct LimitSignaturesCase {
    AgentKind agent;
    std::string line;
    size_t row;
  };
  // \d, \s and \b treat only ASCII as digits, spaces and word characters, and "." consumes exactly
  // one UTF-8 character. Whole-word matching makes "ratelimited", "rate limiter" and "4290" miss
  // while "RATE LIMITS" and a bare "429" hit.
  const LimitSignaturesCase cases[] = {
      {AgentKind::OpenCode, "maximum context length is 8192 tokens", 7},
      // Arabic-Indic digits are not \d.
      {AgentKind::OpenCode, "maximum context length is \xD9\xA1\xD9\xA2 tokens", 0},
      {AgentKind::Kilo, "Insufficient balance.  please add credits", 15},
      // A no-break space is not \s.
      {AgentKind::Kilo, "Insufficient balance.\xC2\xA0please add credits", 0},
      // "é" is no word character for \b, so "401" still begins a word.
      {AgentKind::Hermes, "\xC3\xA9" "401 unauthorized", 26},
      {AgentKind::Hermes, "x401 unauthorized", 0},
      // "." takes the whole right single quotation mark, but not two characters.
      {AgentKind::Codex, "you\xE2\x80\x99ve hit your usage limit", 4},
      {AgentKind::Codex, "you\xE2\x80\x99\xE2\x80\x99ve hit your usage limit", 0},
      {AgentKind::Hermes, "RATE LIMITS apply", 20},
      {AgentKind::Hermes, "ratelimited", 0},
      {AgentKind::Hermes, "rate limiter", 0},
      {AgentKind::Hermes, "HTTP/1.1 429 Too Many Requests", 22},
      {AgentKind::Hermes, "status: 429", 22},
      {AgentKind::Hermes, "port 4290 open", 0},
  };
  // An expected row of 0 means the line must match no signature for that agent.
  for (const LimitSignaturesCase& c : cases) EXPECT_EQ(row_for(c.agent, c.line), c.row) << c.line;
}

}  // namespace
}  // namespace qh
