#pragma once
// Where a handoff's conversation comes from: one agent's newest session for
// the workspace.

#include <filesystem>
#include <optional>

#include "adapters/agent_kind.h"
#include "adapters/install/agent_install.h"
#include "adapters/session_ref.h"

namespace qh {

// An installed agent and its newest session for a workspace.
struct HandoffSource {
  AgentKind agent = AgentKind::Claude;
  AgentInstall install;
  SessionRef session;

  bool operator==(const HandoffSource&) const = default;
};

// The agent's newest session for `workspace`, with its installation. Nothing
// when the agent is not installed or has no session there; the two are not
// told apart.
std::optional<HandoffSource> find_session_if_installed(const std::filesystem::path& data_home,
                                                       const std::filesystem::path& workspace, AgentKind agent);

}  // namespace qh
