/*
 * Chooses the agents that can take over from another agent and explains when none can.
 * continuation_candidates filters the policy's order against EligibilityInputs, and
 * no_candidate_reason accounts for an empty result. The remaining functions build those inputs
 * from install probes and limit records. Every list lookup is a linear scan.
 */
#include "policy/eligibility.h"

#include <algorithm>

#include "adapters/install/agent_install.h"

namespace qh {

bool agent_listed(const std::vector<AgentKind>& list, AgentKind agent) {
  return std::find(list.begin(), list.end(), agent) != list.end();
}

std::vector<AgentKind> continuation_candidates(const Policy& policy, const EligibilityInputs& in) {
  std::vector<AgentKind> out;
  for (AgentKind agent : policy.order) {
    // When no source is set, no agent is excluded as the source.
    if (in.source && *in.source == agent) continue;
    if (!agent_listed(in.installed, agent)) continue;
    if (agent_listed(in.limited, agent)) continue;
    // Busy agents are passed over only when the policy asks for it.
    if (policy.skip_busy && agent_listed(in.busy, agent)) continue;
    out.push_back(agent);
  }
  return out;
}

std::string_view no_candidate_reason(const EligibilityInputs& in) {
  bool other_installed = false;
  bool other_unlimited = false;
  // Walks the installed agents, not the order. For example, with A and B installed, A as the
  // source and B limited, it gives the second reason. An unlimited B that is missing from the
  // order gives the third.
  for (AgentKind agent : in.installed) {
    if (in.source && *in.source == agent) continue;
    other_installed = true;
    if (!agent_listed(in.limited, agent)) other_unlimited = true;
  }
  if (!other_installed) return "no other agent is installed";
  if (!other_unlimited) return "every other installed agent is currently rate-limited";
  return "the failover order excludes every eligible agent";
}

std::vector<AgentKind> installed_agents(const std::filesystem::path& data_home) {
  std::vector<AgentKind> out;
  for (AgentKind agent : kAllAgents) {
    if (locate_agent_install(data_home, agent)) out.push_back(agent);
  }
  return out;
}

std::vector<AgentKind> limited_agents(const std::vector<LimitRecord>& limits) {
  std::vector<AgentKind> out;
  // One entry per record, so an agent with several records is listed several times.
  for (const auto& r : limits) out.push_back(r.event.agent);
  return out;
}

const LimitRecord* most_recent_limit(const std::vector<LimitRecord>& limits) {
  const LimitRecord* best = nullptr;
  for (const auto& r : limits) {
    // The strict comparison keeps the earlier record when detection times tie.
    if (!best || r.event.detected_at_unix > best->event.detected_at_unix) best = &r;
  }
  return best;
}

}  // namespace qh
