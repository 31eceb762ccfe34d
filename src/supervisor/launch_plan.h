#pragma once
// What the supervised run loop starts: an agent's command line in a
// working directory.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/agent_kind.h"
#include "adapters/install/agent_install.h"

namespace qh {

struct LaunchPlan {
  std::vector<std::string> argv;  // the agent's program first
  std::filesystem::path cwd;
  AgentKind agent = AgentKind::Claude;
  // The installation the command line was built from, located once per
  // agent start and reused by every usage pass over it.
  std::optional<AgentInstall> install;

  bool operator==(const LaunchPlan&) const = default;
};

}  // namespace qh
