/*
 * Runs the periodic session sweep: until `stop` is set, each pass takes the registry's creation
 * lock and walks every session, saving its record when a save is due and retrying binding
 * resolution for sessions whose binding is not exact and which were not interrupted.
 */
#include "daemon/sessions/housekeeping.h"

#include "daemon/sessions/binding_resolution.h"
#include "daemon/sessions/session_record.h"
#include "logging/log_macros.h"

namespace qh {

void daemon_sweep_session_list(SessionRegistry& registry) {
  for (const auto& session : registry.sessions()) {
    bool save_due = false;
    {
      // Only the due check runs under the session's own lock; the save after it runs with that
      // lock released.
      std::lock_guard lock(session->state_mutex());
      save_due = session_save_due(*session);
    }
    if (save_due) session_persist_record_or_note(*session);
    const auto binding = session_binding_snapshot(*session);
    // Sessions with no binding or an exact one have nothing left to resolve.
    if (!binding || std::holds_alternative<ExactOrigin>(binding->origin)) continue;
    if (session_info_snapshot(*session).state.kind == SessionState::Kind::Interrupted) continue;
    auto resolved = session_resolve_binding(registry, *session);
    if (!resolved.ok()) {
      QH_LOG_DEBUG("session {}: native session not resolved: {}", session->id(), resolved.error().to_string());
    }
  }
}

void daemon_sweep_sessions(SessionRegistry& registry) {
  std::lock_guard creation(registry.creation_mutex());
  daemon_sweep_session_list(registry);
}

void daemon_run_housekeeping(SessionRegistry& registry, const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_acquire)) {
    daemon_sweep_sessions(registry);
    registry.clock()->sleep_for(kHousekeepingInterval);
  }
}

}  // namespace qh
