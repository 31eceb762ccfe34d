#pragma once
// Which agents already run in a directory under the session daemon: the
// "busy" of `status`.

#include <chrono>
#include <filesystem>
#include <vector>

#include "adapters/agent_kind.h"
#include "daemon/protocol/daemon_paths.h"
#include "daemon/protocol/session_types.h"

namespace qh {

// How long `status` waits for the daemon's session list once connected.
inline constexpr std::chrono::seconds kBusyListLimit{5};

// The agents of the running sessions whose working directory is `dir`
// itself (compared component by component, not as a prefix), in the order
// given, repeats kept. Shell sessions never count.
std::vector<AgentKind> busy_agents_in(const std::vector<SessionInfo>& sessions, const std::filesystem::path& dir);

// Asks the daemon for its sessions and picks those of `dir`. No socket file,
// no daemon answering, a refused handshake, a wrong reply or no reply within
// kBusyListLimit all give an empty list (logged at debug level). The
// connection is closed before returning.
std::vector<AgentKind> daemon_busy_agents(const DaemonPaths& paths, const std::filesystem::path& dir);

}  // namespace qh
