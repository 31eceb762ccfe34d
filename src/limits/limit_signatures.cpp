/*
 * Holds the built-in limit signatures and matches text against them. On first use compiled()
 * builds one PatternList for each agent from that agent's own rows followed by the shared rows,
 * with a parallel vector of rows that maps a list index back to the table. match_limit_signature
 * takes the list's first match. match_limit_signature_at then runs that one row's pattern again,
 * unanchored, to learn where its leftmost match lies in the text.
 */
#include "limits/limit_signatures.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <vector>

#include "base/never_destroyed.h"
#include "core/pattern_list.h"

namespace qh {

namespace {

using A = AgentKind;
using K = LimitKind;
constexpr LimitConfidence kHigh = LimitConfidence::High;
constexpr LimitConfidence kMedium = LimitConfidence::Medium;
constexpr std::optional<AgentKind> kAnyAgent = std::nullopt;

// Every row bound to an agent comes before the eight shared rows, so a specific signature wins
// over a generic one that matches the same words. For Claude, "claude ai usage limit reached" hits
// row one (High) and the shared "usage limit reached" (Medium), and row one is returned. Literals
// avoid "k" and "s" by clipping the text, as "insufficient_quota" is carried as "ufficient_quota".
constexpr LimitSignature kSignatures[] = {
    {R"((?i)claude ai usage limit reached)", A::Claude, K::UsageLimit, kHigh, "limit reached"},
    {R"((?i)5-hour limit reached)", A::Claude, K::UsageLimit, kHigh, "limit reached"},
    {R"((?i)you.ve hit your (?:weekly|session|daily|opus|sonnet) limit)", A::Claude, K::UsageLimit, kHigh, "hit your"},
    {R"((?i)you.ve hit your usage limit)", A::Codex, K::UsageLimit, kHigh, "hit your"},
    {R"((?i)insufficient_quota)", A::Codex, K::QuotaExhausted, kHigh, "ufficient_quota"},
    {R"((?i)rate limit exceeded)", A::OpenCode, K::RateLimit, kHigh, "rate limit"},
    {R"((?i)maximum context length is \d+ tokens)", A::OpenCode, K::ContextFull, kHigh, "maximum context length i"},
    {R"((?i)resource_exhausted)", A::Agy, K::QuotaExhausted, kHigh, "ource_exhau"},
    {R"((?i)you have exhausted your capacity)", A::Agy, K::QuotaExhausted, kHigh, "ted your capacity"},
    {R"((?i)retry failed after \d+ attempts.*(429|rate_limit_exceeded))", A::Pi, K::RateLimit, kHigh,
     "retry failed after "},
    {R"((?i)context length exceeded)", A::Goose, K::ContextFull, kHigh, "context length exceeded"},
    {R"((?i)exceeded your premium request allowance)", A::Copilot, K::QuotaExhausted, kHigh,
     "exceeded your premium reque"},
    {R"((?i)exceeded your monthly quota)", A::Copilot, K::QuotaExhausted, kHigh, "exceeded your monthly quota"},
    {R"((?i)\[rate_limit_exceeded\])", A::Muse, K::RateLimit, kMedium, "[rate_limit_exceeded]"},
    {R"((?i)insufficient balance\.?\s*please add credits)", A::Kilo, K::QuotaExhausted, kHigh, "ufficient balance"},
    {R"((?i)exceeded_current_quota_error)", A::Kimi, K::QuotaExhausted, kHigh, "exceeded_current_quota_error"},
    {R"((?i)reached your (free )?grok build usage limit)", A::Grok, K::UsageLimit, kHigh, "reached your "},
    {R"((?i)used all available credits or reached its monthly spending limit)", A::Grok, K::QuotaExhausted, kHigh,
     "ed all available credit"},
    {R"((?i)usage limit reached)", kAnyAgent, K::UsageLimit, kMedium, "limit reached"},
    {R"((?i)rate limit(?:s|ed)?\b)", kAnyAgent, K::RateLimit, kMedium, "rate limit"},
    {R"((?i)quota exceeded)", kAnyAgent, K::QuotaExhausted, kMedium, "quota exceeded"},
    {R"((?i)(?:\(429\)|\b429\s+too many requests\b|\bhttp\S*\s+429\b|\berror\s*:?\s*429\b|\bstatus\s*:?\s*429\b))",
     kAnyAgent, K::RateLimit, kMedium, "429"},
    {R"((?i)please log in again)", kAnyAgent, K::AuthExpired, kMedium, "log in again"},
    {R"((?i)\bauthentication required\b)", kAnyAgent, K::AuthExpired, kMedium, "authentication required"},
    {R"((?i)token (?:has )?expired)", kAnyAgent, K::AuthExpired, kMedium, "expired"},
    {R"((?i)\b401\b[\s:-]*unauthorized\b)", kAnyAgent, K::AuthExpired, kMedium, "unauthorized"},
};

// One agent's signatures (its own, then the shared ones) searched together;
// `rows` maps a list index back to the table.
struct AgentSignatures {
  // Entry i is the table row of the list's pattern i, because rows and the pattern texts are
  // pushed together in build().
  std::vector<const LimitSignature*> rows;
  std::unique_ptr<PatternList> patterns;
};

// The result is indexed by static_cast<size_t>(agent), so each agent's enum value must be below
// kAllAgents.size().
std::array<AgentSignatures, kAllAgents.size()> build() {
  std::array<AgentSignatures, kAllAgents.size()> out;
  for (AgentKind agent : kAllAgents) {
    AgentSignatures& a = out[static_cast<size_t>(agent)];
    std::vector<std::string_view> texts;
    for (const LimitSignature& s : kSignatures) {
      // A shared row has no agent and is kept for every agent; a row bound to another agent is
      // skipped. Table order is kept.
      if (s.agent && *s.agent != agent) continue;
      a.rows.push_back(&s);
      texts.push_back(s.pattern);
    }
    a.patterns = std::make_unique<PatternList>(texts);
  }
  return out;
}

const std::array<AgentSignatures, kAllAgents.size()>& compiled() {
  // A function-local static, so the language makes the first call build the table exactly once
  // even when threads race.
  static const NeverDestroyed<std::array<AgentSignatures, kAllAgents.size()>> table(build());
  return *table;
}

}  // namespace

// The span covers the whole table, rows for every agent included, in table order.
std::span<const LimitSignature> limit_signatures() { return kSignatures; }

// Comparing the optional with a value is false for a shared row's nullopt, so only rows bound to
// this exact agent count.
bool agent_has_own_limit_signature(AgentKind agent) {
  for (const LimitSignature& s : kSignatures) {
    if (s.agent == agent) return true;
  }
  return false;
}

const LimitSignature* match_limit_signature(AgentKind agent, std::string_view text) {
  const AgentSignatures& a = compiled()[static_cast<size_t>(agent)];
  // Gives the list index of the first hit, or nothing when no pattern matches.
  const auto hit = a.patterns->first_match(text);
  return hit ? a.rows[*hit] : nullptr;
}

// This takes two passes: the list picks the row, then that row's RE2 is rerun with one submatch
// slot, which holds the whole match. If that rerun fails, the result is nothing, not a hit without
// bounds.
std::optional<LimitSignatureHit> match_limit_signature_at(AgentKind agent, std::string_view text) {
  const AgentSignatures& a = compiled()[static_cast<size_t>(agent)];
  const auto row = a.patterns->first_match(text);
  if (!row) return std::nullopt;
  const re2::StringPiece piece(text.data(), text.size());
  re2::StringPiece found;
  if (!a.patterns->pattern(*row).Match(piece, 0, piece.size(), RE2::UNANCHORED, &found, 1)) return std::nullopt;
  // found points into text's own bytes, so its distance from text.data() is the byte offset. A
  // match of "rate limit" at byte 7 gives begin 7 and end 17.
  const auto begin = static_cast<size_t>(found.data() - text.data());
  return LimitSignatureHit{a.rows[*row], begin, begin + found.size()};
}

}  // namespace qh
