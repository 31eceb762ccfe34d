#pragma once
// Whether the user is signed in to an installed agent, found out without
// signing in or sending a prompt.

#include "adapters/agent_kind.h"
#include "adapters/install/agent_install.h"
#include "adapters/install/sign_in_status.h"

namespace qh {

// Uses the cheapest signal the agent offers: its own status command (claude,
// codex, goose; at most 10 seconds), a credentials file, or token variables.
// Never fails.
SignInStatus check_agent_sign_in(AgentKind agent, const AgentInstall& install);

}  // namespace qh
