#pragma once
// The daemon's housekeeping: a sweep over every session every 500 ms that
// saves records whose changes are due and tries to confirm, for sessions not
// yet bound exactly, which native session they hold.

#include <atomic>
#include <chrono>

#include "daemon/sessions/session_registry.h"

namespace qh {

inline constexpr std::chrono::milliseconds kHousekeepingInterval{500};

// One pass; the caller holds the creation lock. A session is saved when it
// has unsaved output and its last save began at least a second ago (on the
// registry's clock); a session whose binding is untracked or fresh, and
// which was not interrupted, gets one resolution attempt (errors ignored).
void daemon_sweep_session_list(SessionRegistry& registry);
// One pass under the creation lock.
void daemon_sweep_sessions(SessionRegistry& registry);
// Sweeps, then sleeps 500 ms on the registry's clock, until `stop` is set.
void daemon_run_housekeeping(SessionRegistry& registry, const std::atomic<bool>& stop);

}  // namespace qh
