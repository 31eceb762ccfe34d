#pragma once
// The newest native session an agent stored for one workspace.

#include <filesystem>
#include <optional>

#include "adapters/agent_kind.h"
#include "adapters/install/agent_install.h"
#include "adapters/session_ref.h"

namespace qh {

// Reads only the agent's files (and, for Goose, runs its listing); writes and
// caches nothing and never fails: whatever cannot be read counts as no
// session. The result's `cwd` is the workspace argument unchanged.
std::optional<SessionRef> find_latest_native_session(AgentKind agent, const AgentInstall& install,
                                                     const std::filesystem::path& workspace);

}  // namespace qh
