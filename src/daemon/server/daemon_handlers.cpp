/*
 * Implements the request handlers. Each one finds its session by id through daemon_lookup_session
 * and fails with that lookup's error before doing anything else. `forget` is the involved one.
 * Under the registry's creation mutex it refuses live sessions and those whose process may still
 * exist. It then rewrites the bindings of other fresh sessions that may hold the forgotten
 * session's native session, deletes the stored record and unregisters the session.
 */
#include "daemon/server/daemon_handlers.h"

#include <algorithm>
#include <mutex>

#include "core/hash.h"
#include "core/paths.h"
#include "daemon/sessions/binding_resolution.h"
#include "daemon/sessions/housekeeping.h"
#include "daemon/sessions/session_lifecycle.h"
#include "daemon/sessions/session_record.h"
#include "process_group/process_probe.h"

namespace qh {

namespace {

constexpr std::string_view kTerminateInterrupted =
    "Cannot confirm Stop: daemon ownership was lost. Check the original process before resuming or forgetting this "
    "interrupted session";
constexpr std::string_view kForgetLive = "Cannot forget a live managed session; stop it first";
constexpr std::string_view kForgetProcess = "Cannot forget while its original process may still be running";
constexpr std::string_view kOverlapForgotten =
    "Another overlapping managed session was forgotten before its native identity was confirmed; ownership can no "
    "longer be resolved safely.";

// Whether `other` is a fresh binding that may hold the native session of
// `forgotten`: another token, the same agent and place, and started no later
// than `forgotten` closed.
bool may_hold_forgotten_session(const ProviderSessionBindingSnapshot& forgotten, const ProviderSessionBindingSnapshot& other) {
  // Only a binding with a fresh origin can be affected; exact and untracked ones are skipped.
  const auto* fresh = std::get_if<FreshOrigin>(&other.origin);
  if (!fresh || other.token == forgotten.token || other.agent != forgotten.agent) return false;
  if (!paths_same_resolved(other.cwd, forgotten.cwd)) return false;
  // A forgotten binding that never closed overlaps every fresh one. Otherwise the start time is
  // compared with the close time, inclusive: closed at 100 and started at 100 overlaps, started at
  // 101 does not.
  return !forgotten.closed_at || *forgotten.closed_at >= fresh->started_at;
}

Status settle_overlapping(SessionRegistry& registry, const DaemonSession& forgotten_session,
                          const ProviderSessionBindingSnapshot& forgotten) {
  for (const auto& other : registry.sessions()) {
    if (other->id() == forgotten_session.id()) continue;
    auto binding = session_binding_snapshot(*other);
    // Sessions without a binding snapshot are left alone.
    if (!binding || !may_hold_forgotten_session(forgotten, *binding)) continue;
    // With an exact origin the forgotten identity is added to the other binding's baseline.
    // Without one, the other binding is turned into an untracked origin carrying
    // kOverlapForgotten.
    if (const auto* exact = std::get_if<ExactOrigin>(&forgotten.origin)) {
      // std::get cannot throw here, because may_hold_forgotten_session has already required a
      // FreshOrigin.
      std::get<FreshOrigin>(binding->origin)
          .baseline.insert(BindingIdentity{exact->session.id, exact->session.native_path});
    } else {
      binding->origin = UntrackedOrigin{std::string(kOverlapForgotten)};
    }
    // Each binding is stored as soon as it changes. A failure here returns with the earlier
    // bindings already rewritten, and the forgotten record kept.
    QH_TRY_STATUS(session_store_binding(*other, std::move(*binding)));
  }
  return ok_status();
}

}  // namespace

std::vector<SessionInfo> daemon_list_handler(SessionRegistry& registry) {
  // The sweep runs before the snapshots, so the list reflects its effects.
  daemon_sweep_sessions(registry);
  std::vector<SessionInfo> infos;
  for (const auto& session : registry.sessions()) infos.push_back(session_info_snapshot(*session));
  std::sort(infos.begin(), infos.end(), [](const SessionInfo& a, const SessionInfo& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
  return infos;
}

Status daemon_input_handler(SessionRegistry& registry, const std::string& session_id, const std::string& data) {
  QH_TRY_ASSIGN(session, daemon_lookup_session(registry, session_id));
  // Bad base64 fails the request without writing anything to the terminal.
  QH_TRY_ASSIGN(bytes, base64_decode(data));
  return session_write_input(*session, bytes);
}

Status daemon_resize_handler(SessionRegistry& registry, const std::string& session_id, uint16_t cols,
                             uint16_t rows) {
  QH_TRY_ASSIGN(session, daemon_lookup_session(registry, session_id));
  return session_resize(*session, cols, rows);
}

Status daemon_terminate_handler(SessionRegistry& registry, const std::string& session_id) {
  QH_TRY_ASSIGN(session, daemon_lookup_session(registry, session_id));
  {
    // The state mutex is held only for the check. It is released before session_mark_stopped,
    // which takes whatever locks it needs itself.
    std::lock_guard lock(session->state_mutex());
    if (session->state().state.kind == SessionState::Kind::Interrupted) return AppError(std::string(kTerminateInterrupted));
  }
  session_mark_stopped(*session);
  return ok_status();
}

Status daemon_forget_handler(SessionRegistry& registry, const std::string& session_id) {
  // The creation mutex is held for the whole forget, which serialises it with
  // daemon_stop_all_sessions and any other holder of that mutex.
  std::lock_guard creation(registry.creation_mutex());
  QH_TRY_ASSIGN(session, daemon_lookup_session(registry, session_id));
  const SessionInfo info = session_info_snapshot(*session);
  if (info.state.is_live()) return AppError(std::string(kForgetLive));
  // A recorded pid that process_exists still finds blocks forgetting, even when the session is no
  // longer live.
  if (info.pid && process_exists(*info.pid)) return AppError(std::string(kForgetProcess));
  // A session without a recorded process id never ran a program: the launch
  // starts it only once its id is in the record. So an interrupted launch
  // without one holds nothing and may go.
  if (auto binding = session_binding_snapshot(*session)) {
    QH_TRY_STATUS(settle_overlapping(registry, *session, *binding));
  }
  // The record is deleted before the session is unregistered, so a failed deletion leaves the
  // session listed.
  QH_TRY_STATUS(session_remove_record(*session));
  registry.remove(session->id());
  return ok_status();
}

}  // namespace qh
