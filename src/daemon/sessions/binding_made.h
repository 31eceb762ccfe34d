#pragma once
// Bindings the daemon makes itself: the baseline of a new agent session, the
// exact binding of a known native session, and the guarantee that every such
// binding is one the daemon's record loader accepts at the next start.

#include <filesystem>
#include <string_view>
#include <vector>

#include "adapters/agent_kind.h"
#include "adapters/install/agent_install.h"
#include "adapters/session_ref.h"
#include "base/result.h"
#include "daemon/protocol/provider_binding.h"

namespace qh {

// The text of a binding whose baseline cannot take another identity.
inline constexpr std::string_view kBaselineFullText =
    "The native session baseline of this terminal is full; its native identity can no longer be resolved safely.";

// The installation fields of a binding, for the native-session inventory.
AgentInstall binding_install(const ProviderSessionBindingSnapshot& binding);

// The agent's native sessions of the binding's project now (the inventory
// without its path set).
Result<std::vector<SessionRef>> list_provider_sessions(const ProviderSessionBindingSnapshot& binding);

// A new agent session's binding: `Fresh` with every native session the agent
// has for `cwd` now (ids and files), the store's session files and the time
// now; `Untracked` with the inventory's error when the store cannot be read.
// A new token, the installation's fields and `cwd`, no close time. Within
// limits (binding_within_limits).
ProviderSessionBindingSnapshot provider_binding_baseline(AgentKind agent, const AgentInstall& install,
                                                         const std::filesystem::path& cwd);

// A binding of a known native session: a new token, origin `Exact`, `cwd` the
// reference's. Within limits (binding_within_limits).
ProviderSessionBindingSnapshot exact_binding_new(AgentKind agent, const AgentInstall& install, const SessionRef& ref);

// A binding the daemon made, brought within the rules that every stored
// binding must pass (validate_provider_binding), so that its record never
// stops a daemon start: the program and configuration paths made absolute
// (against the current directory), the version cut to 4096 bytes; one that
// would still fail a rule becomes `Untracked` with that rule's message, and
// so does one whose `binding` reply would not fit in one daemon frame or
// cannot be written at all. The token is taken as it is.
ProviderSessionBindingSnapshot binding_within_limits(ProviderSessionBindingSnapshot binding);

}  // namespace qh
