#pragma once
// The built-in signatures of provider limits in agents' terminal output.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "adapters/agent_kind.h"
#include "limits/limit_event.h"

namespace qh {

struct LimitSignature {
  // A case-insensitive RE2 pattern, found anywhere in a line.
  std::string_view pattern;
  // The one agent it applies to; nothing for every agent.
  std::optional<AgentKind> agent;
  LimitKind kind;
  LimitConfidence confidence;
  // A lower-case text that every match holds, letter case aside, so that a
  // line without it needs no pattern. Only ASCII, and no "k" or "s": the
  // patterns' case folding also lets the Kelvin sign and the long s stand
  // for those two.
  std::string_view literal;
};

// The 26 signatures in the order they are tried: each agent's own first,
// then the ones shared by every agent.
std::span<const LimitSignature> limit_signatures();

// Whether at least one signature is bound to exactly this agent (the shared
// ones do not count).
bool agent_has_own_limit_signature(AgentKind agent);

// The first signature, in table order, among this agent's own and the
// shared ones, whose pattern is found in `text`. The patterns are compiled
// once, on first use, and shared by every thread.
const LimitSignature* match_limit_signature(AgentKind agent, std::string_view text);

// The signature match_limit_signature gives, with where in `text` its
// leftmost match lies (bytes [begin, end)).
struct LimitSignatureHit {
  const LimitSignature* signature = nullptr;
  size_t begin = 0;
  size_t end = 0;
};
std::optional<LimitSignatureHit> match_limit_signature_at(AgentKind agent, std::string_view text);

}  // namespace qh
