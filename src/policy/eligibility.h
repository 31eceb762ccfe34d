#pragma once
// Which agents may take over when work moves away from an agent, and which
// of them is taken: the one rule that `continue` and `policy test` share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "adapters/agent_kind.h"
#include "base/result.h"
#include "limits/limit_history.h"
#include "policy/failover_policy.h"

namespace qh {

struct EligibilityInputs {
  std::vector<AgentKind> installed;
  std::vector<AgentKind> limited;
  std::vector<AgentKind> busy;  // no caller finds busy agents yet: always empty
  std::optional<AgentKind> source;
};

// The policy's order without the source, agents not installed, limited
// agents and, with skip_busy, busy ones; in the order's order. The first is
// the agent to continue in. The mode plays no part here.
// Whether `agent` is one of `list`.
bool agent_listed(const std::vector<AgentKind>& list, AgentKind agent);

std::vector<AgentKind> continuation_candidates(const Policy& policy, const EligibilityInputs& inputs);

// Why there is no candidate, tested in this order: "no other agent is
// installed", "every other installed agent is currently rate-limited", "the
// failover order excludes every eligible agent".
std::string_view no_candidate_reason(const EligibilityInputs& inputs);

// The agents whose program can be found, probed one by one in enumeration order.
std::vector<AgentKind> installed_agents(const std::filesystem::path& data_home);

// The agents of those limits.
std::vector<AgentKind> limited_agents(const std::vector<LimitRecord>& limits);

// The most recently detected limit (greatest detection time; the first such
// in the list on a tie); nothing for an empty list.
const LimitRecord* most_recent_limit(const std::vector<LimitRecord>& limits);

}  // namespace qh
