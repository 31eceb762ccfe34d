#pragma once
// The decoded `quillhart run [AGENT]` command line.

#include <optional>

#include "adapters/agent_kind.h"

namespace qh {

struct AgentRunArgs {
  std::optional<AgentKind> agent;
};

}  // namespace qh
