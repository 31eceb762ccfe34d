#pragma once
// Creating daemon sessions: the `create` and `createPrepared` requests and
// the one creation core they and `resume` end in, which enforces the session
// limit, saves the first record before the session becomes visible and
// starts the launch thread.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "daemon/protocol/prepared_launch.h"
#include "daemon/protocol/provider_binding.h"
#include "daemon/sessions/session_registry.h"
#include "daemon/protocol/session_types.h"
#include "process_group/child_command.h"

namespace qh {

// How long `create` waits for an `afterPid` process to end.
inline constexpr std::chrono::seconds kAfterPidWait{30};

// Waits (probing every 100 ms) until process `pid` is gone, at most `limit`;
// "Previous session process is still running; refusing to start a duplicate
// writer" when it still runs then. Zero and ids above 2147483647 name no
// process: no wait, no probe.
Status wait_for_previous_process(uint32_t pid, std::chrono::milliseconds limit = kAfterPidWait);

// The `create` request: checks the directory, waits for `afterPid`, then,
// under the creation lock, sweeps, asks the launcher for the launch and
// creates the session.
Result<SessionInfo> daemon_create_handler(SessionRegistry& registry, const SessionSpec& spec);

// The `createPrepared` request: the launch's checks in their order, then,
// under the creation lock, a sweep and the creation.
Result<SessionInfo> daemon_create_prepared_handler(SessionRegistry& registry, const SessionSpec& spec,
                                                   const PreparedSessionLaunch& launch);

// The creation core; the caller holds the creation lock. Refuses while the
// daemon shuts down ("daemon is shutting down"); re-resolves an exact
// binding and refuses a second managed writer; refuses a 65th session;
// registers the session only once its first record is saved; starts its
// launch thread (when that cannot start, the session is unregistered and its
// record removed). Gives the new session's info.
Result<SessionInfo> session_create(SessionRegistry& registry, const SessionSpec& spec,
                                   std::optional<ProviderSessionBindingSnapshot> binding, ChildCommand command);

}  // namespace qh
