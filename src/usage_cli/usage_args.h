#pragma once
// The decoded `quillhart usage [AGENT]` command line.

#include <optional>

#include "adapters/agent_kind.h"

namespace qh {

// No agent: every agent.
struct UsageArgs {
  std::optional<AgentKind> agent;
};

}  // namespace qh
