/*
 * Decides which native agent session a daemon session's binding stands for, and keeps two managed
 * sessions from writing one native conversation. binding_resolve_against lists the agent's native
 * sessions now. It either confirms an exact binding or narrows a fresh one to exactly one
 * candidate, using the other sessions' bindings from daemon_collect_bindings to rule out sessions
 * already claimed. session_resolve_binding chains this with binding_check_managed_writer and
 * session_store_binding, and records any resolution failure as the session's recovery error.
 * Per-session state locks are taken one at a time inside the registry's iteration.
 */
#include "daemon/sessions/binding_resolution.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/daemon_error.h"
#include "core/paths.h"
#include "core/text.h"
#include "daemon/sessions/binding_made.h"
#include "daemon/sessions/session_record.h"
#include "logging/log_macros.h"
#include "process_group/process_probe.h"

namespace qh {

namespace {

std::string_view name_of(AgentKind agent) { return agent_kind_name(agent); }

// Matches on id alone, ignoring the native path recorded with that id.
bool baseline_has_id(const FreshOrigin& fresh, const std::string& id) {
  return std::any_of(fresh.baseline.begin(), fresh.baseline.end(),
                     [&](const BindingIdentity& i) { return i.id == id; });
}

// Another registered session's binding that may stand for the same native
// session: same agent and project, another token.
bool may_share_native_session(const ProviderSessionBindingSnapshot& other, const ProviderSessionBindingSnapshot& binding) {
  return other.token != binding.token && other.agent == binding.agent && paths_same_resolved(other.cwd, binding.cwd);
}

Result<ProviderSessionBindingSnapshot> resolve_exact(const ProviderSessionBindingSnapshot& binding,
                                                     const SessionRef& ref, const std::vector<SessionRef>& listed) {
  for (const SessionRef& found : listed) {
    if (found.id != ref.id || !paths_equal_by_components(found.native_path, ref.native_path)) continue;
    // An entry with the same id and file but another project ends the loop, so the error below is
    // returned rather than the stale binding being kept.
    if (!paths_same_resolved(found.cwd, binding.cwd)) break;
    ProviderSessionBindingSnapshot resolved = binding;
    // The listed entry replaces the stored reference, so current fields such as updated_at are
    // carried forward.
    resolved.origin = ExactOrigin{found};
    return resolved;
  }
  return AppError(fmt::format("{} session {} is no longer available; refusing to use a different session",
                              name_of(binding.agent), ref.id));
}

Result<ProviderSessionBindingSnapshot> resolve_fresh(const ProviderSessionBindingSnapshot& binding,
                                                     const FreshOrigin& fresh, const std::vector<SessionRef>& listed,
                                                     const std::vector<ProviderSessionBindingSnapshot>& others) {
  std::set<std::string> excluded;
  for (const auto& other : others) {
    // An exact binding of the same agent and project only removes its id from the candidates. A
    // fresh or untracked one that is still open, or that closed at or after this binding's start,
    // could have created any new native session. For example, with a start at 100 and a close at
    // 100 the two overlap and resolution refuses; with a close at 99 the other binding is ignored.
    if (!may_share_native_session(other, binding)) continue;
    if (const auto* exact = std::get_if<ExactOrigin>(&other.origin)) {
      excluded.insert(exact->session.id);
      continue;
    }
    if (!other.closed_at || *other.closed_at >= fresh.started_at) {
      return AppError(fmt::format(
          "cannot identify this {} session safely: another new session exists for this workspace; resume an "
          "explicit native session before handing off",
          name_of(binding.agent)));
    }
  }
  // Example: baseline {a}, started at 100, listed a (updated 150), b (updated 120) and c (updated
  // 90); a is in the baseline and c predates the start, so only b remains and becomes the exact
  // origin.
  const auto candidates = fresh_binding_candidates(binding, fresh, listed, excluded);
  if (candidates.empty()) {
    return AppError(fmt::format(
        "{} has not persisted an identifiable session for this terminal yet; send a task and wait for it to save "
        "before handing off",
        name_of(binding.agent)));
  }
  if (candidates.size() > 1) {
    return AppError(
        fmt::format("multiple new {} sessions match this terminal; refusing to hand off another "
                    "session's context",
                    name_of(binding.agent)));
  }
  ProviderSessionBindingSnapshot resolved = binding;
  resolved.origin = ExactOrigin{candidates.front()};
  return resolved;
}

// Whether a session may still have a process writing its native session.
bool may_have_live_writer(const SessionStateBlock& s) {
  using Kind = SessionState::Kind;
  // An interrupted session with no recorded pid cannot be checked, so it counts as a possible
  // writer. A stopped or interrupted session with a pid counts only while that process exists, and
  // every other non-live state counts as none.
  if (s.state.is_live()) return true;
  if (s.state.kind == Kind::Interrupted && !s.pid) return true;
  if (s.state.kind == Kind::Stopped || s.state.kind == Kind::Interrupted) return s.pid && process_exists(*s.pid);
  return false;
}

bool writer_conflicts(const ProviderSessionBindingSnapshot& other, const SessionRef& ref) {
  // An exact binding conflicts only by id, and an untracked one names no native identity, so any
  // project match counts. A fresh one conflicts when the session could be among its candidates:
  // same project, outside its baseline, updated at or after its start and not after its close.
  if (const auto* exact = std::get_if<ExactOrigin>(&other.origin)) return exact->session.id == ref.id;
  if (std::holds_alternative<UntrackedOrigin>(other.origin)) return paths_same_resolved(other.cwd, ref.cwd);
  const auto& fresh = std::get<FreshOrigin>(other.origin);
  return paths_same_resolved(other.cwd, ref.cwd) && !baseline_has_id(fresh, ref.id) &&
         !fresh.baseline_paths.contains(ref.native_path) && ref.updated_at >= fresh.started_at &&
         (!other.closed_at || *other.closed_at >= ref.updated_at);
}

// Takes the larger of the two baseline sets, so 3 ids and 5 paths count as 5; exact and untracked
// origins count as 0.
size_t inventory_size(const BindingOrigin& origin) {
  const auto* fresh = std::get_if<FreshOrigin>(&origin);
  return fresh ? std::max(fresh->baseline.size(), fresh->baseline_paths.size()) : 0;
}

}  // namespace

Result<std::shared_ptr<DaemonSession>> daemon_lookup_session(SessionRegistry& registry, const std::string& id) {
  auto session = registry.find(id);
  if (!session) return AppError::from_daemon(DaemonError::unknown_session(id));
  return session;
}

std::vector<ProviderSessionBindingSnapshot> daemon_collect_bindings(SessionRegistry& registry) {
  std::vector<ProviderSessionBindingSnapshot> out;
  // Each session's state lock is held only while its binding is copied, inside the registry's
  // iteration.
  Status visited = registry.for_each_locked([&](DaemonSession& s) {
    std::lock_guard lock(s.state_mutex());
    if (s.state().binding) out.push_back(*s.state().binding);
    return ok_status();
  });
  // A failed walk is only logged; the bindings gathered so far are still returned, so resolution
  // may see fewer others.
  if (!visited.ok()) QH_LOG_DEBUG("session bindings not all collected: {}", visited.error().to_string());
  return out;
}

std::vector<SessionRef> fresh_binding_candidates(const ProviderSessionBindingSnapshot& binding,
                                                 const FreshOrigin& fresh, const std::vector<SessionRef>& listed,
                                                 const std::set<std::string>& excluded) {
  std::vector<SessionRef> out;
  for (const SessionRef& ref : listed) {
    if (!paths_same_resolved(ref.cwd, binding.cwd)) continue;
    if (ref.updated_at < fresh.started_at) continue;
    // Inclusive at the close: a session updated exactly at closed_at still qualifies.
    if (binding.closed_at && ref.updated_at > *binding.closed_at) continue;
    // A session is dropped when either its id or its file was in the baseline.
    if (baseline_has_id(fresh, ref.id) || fresh.baseline_paths.contains(ref.native_path)) continue;
    if (excluded.contains(ref.id)) continue;
    out.push_back(ref);
  }
  return out;
}

Result<ProviderSessionBindingSnapshot> binding_resolve_against(
    const ProviderSessionBindingSnapshot& binding, const std::vector<ProviderSessionBindingSnapshot>& others) {
  // An untracked binding never reaches the inventory; the error repeats the diagnostic stored when
  // it was made.
  if (const auto* untracked = std::get_if<UntrackedOrigin>(&binding.origin)) {
    return AppError(fmt::format(
        "Handoff is unavailable for this {} terminal because its native session inventory could not be read at "
        "launch: {}. The terminal can still be used. Repair the provider's local session store, then close and "
        "reopen its tab before handing off.",
        name_of(binding.agent), untracked->diagnostic));
  }
  // A listing failure is returned as is, leaving the binding untouched.
  QH_TRY_ASSIGN(listed, list_provider_sessions(binding));
  if (const auto* exact = std::get_if<ExactOrigin>(&binding.origin))
    return resolve_exact(binding, exact->session, listed);
  // Neither untracked nor exact remains, so the origin is read as fresh.
  return resolve_fresh(binding, std::get<FreshOrigin>(binding.origin), listed, others);
}

Status binding_check_managed_writer(SessionRegistry& registry, const ProviderSessionBindingSnapshot& binding,
                                    const DaemonSession* leave_out) {
  const auto* exact = std::get_if<ExactOrigin>(&binding.origin);
  // Only an exact binding names a conversation to protect; fresh and untracked bindings pass.
  if (exact == nullptr) return ok_status();
  const SessionRef& ref = exact->session;
  return registry.for_each_locked([&](DaemonSession& s) -> Status {
    // leave_out is normally the session being resolved, so its own stored binding is not counted
    // against itself.
    if (&s == leave_out) return ok_status();
    std::lock_guard lock(s.state_mutex());
    const SessionStateBlock& st = s.state();
    // Both checks run under the other session's state lock; the first conflict ends the iteration
    // with its error.
    if (!st.binding || st.binding->agent != binding.agent || !may_have_live_writer(st)) return ok_status();
    if (!writer_conflicts(*st.binding, ref)) return ok_status();
    return AppError(
        fmt::format("Native conversation {} already has or may have a managed writer in session {}; attach to it, or "
                    "resolve/stop the existing session before resuming",
                    ref.id, s.id()));
  });
}

Result<ProviderSessionBindingSnapshot> session_store_binding(DaemonSession& session,
                                                             ProviderSessionBindingSnapshot binding) {
  // An oversized baseline is replaced before binding_within_limits runs, so the limits pass sees
  // the untracked origin.
  if (inventory_size(binding.origin) > kBindingMaxInventory) {
    binding.origin = UntrackedOrigin{std::string(kBaselineFullText)};
  }
  binding = binding_within_limits(std::move(binding));
  {
    std::lock_guard lock(session.state_mutex());
    SessionStateBlock& s = session.state();
    if (s.binding) {
      // A stored binding is replaced only by one with the same token. An exact one is replaced
      // only by an exact one with the same agent, id, project and file, so resolving again
      // refreshes the binding but never switches conversations.
      if (s.binding->token != binding.token) return AppError("Refusing to replace native binding ownership");
      if (const auto* stored = std::get_if<ExactOrigin>(&s.binding->origin)) {
        const auto* next = std::get_if<ExactOrigin>(&binding.origin);
        if (next == nullptr || binding.agent != s.binding->agent || next->session.id != stored->session.id ||
            !paths_equal_by_components(next->session.cwd, stored->session.cwd) ||
            !paths_equal_by_components(next->session.native_path, stored->session.native_path)) {
          return AppError("Refusing to replace exact native session identity");
        }
      }
    }
    s.binding = binding;
    s.recovery_error.reset();
  }
  // The record is written after the state lock is released; a write failure is returned even
  // though the new binding is already held in memory.
  QH_TRY_STATUS(session_write_record(session));
  return binding;
}

void session_set_recovery_error(DaemonSession& session, std::string_view text) {
  // Invalid UTF-8 is replaced lossily before the cut by characters, so the stored error stays
  // valid text.
  const std::string cut =
      str_take_chars(is_valid_utf8(text) ? std::string(text) : utf8_lossy(text), kRecoveryErrorMaxChars);
  {
    std::lock_guard lock(session.state_mutex());
    // An unchanged error skips the save, so repeated identical failures do not rewrite the record.
    if (session.state().recovery_error == cut) return;
    session.state().recovery_error = cut;
  }
  session_persist_record_or_note(session);
}

Result<ProviderSessionBindingSnapshot> session_resolve_binding(SessionRegistry& registry, DaemonSession& session) {
  auto binding = session_binding_snapshot(session);
  if (!binding) return AppError("This session has no provider binding");
  // An interrupted session is recovered only from an exact binding; a fresh or untracked one is
  // refused before any inventory is read.
  if (!std::holds_alternative<ExactOrigin>(binding->origin) &&
      session_info_snapshot(session).state.kind == SessionState::Kind::Interrupted) {
    return AppError("Recovery unavailable: this interrupted session has no confirmed exact native identity");
  }
  // The collected bindings include this session's own, which may_share_native_session skips
  // because the token is the same.
  auto resolved = binding_resolve_against(*binding, daemon_collect_bindings(registry));
  if (!resolved.ok()) {
    session_set_recovery_error(session, resolved.error().to_string());
    return std::move(resolved).error();
  }
  // A writer conflict is returned without being stored as the recovery error, unlike a resolution
  // failure.
  QH_TRY_STATUS(binding_check_managed_writer(registry, *resolved, &session));
  return session_store_binding(session, std::move(resolved).value());
}

Result<ProviderSessionBindingSnapshot> daemon_resolve_binding_handler(SessionRegistry& registry,
                                                                      const std::string& session_id) {
  // The creation lock is held across lookup, resolution and store, as the resolving operations
  // require of their callers.
  std::lock_guard creation(registry.creation_mutex());
  QH_TRY_ASSIGN(session, daemon_lookup_session(registry, session_id));
  return session_resolve_binding(registry, *session);
}

Result<ProviderSessionBindingSnapshot> daemon_binding_handler(SessionRegistry& registry,
                                                              const std::string& session_id) {
  // Takes no creation lock: it only copies the stored binding.
  QH_TRY_ASSIGN(session, daemon_lookup_session(registry, session_id));
  auto binding = session_binding_snapshot(*session);
  if (!binding) return AppError("This session has no provider binding");
  return std::move(*binding);
}

}  // namespace qh
