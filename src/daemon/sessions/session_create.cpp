/*
 * Turns a create request into a registered session whose launch runs on its own thread. Both
 * request handlers do their checks that need no lock first, then take the registry's creation
 * lock, sweep the session list and pass a binding and a child command to session_create, which
 * relies on that lock. session_create writes the session's first record inside the callback that
 * builds the session for registration, then detaches a launch thread that owns the command and a
 * shared pointer to the session. If that thread cannot start, the registration and the record are
 * undone.
 */
#include "daemon/sessions/session_create.h"

#include <system_error>
#include <thread>

#include "daemon/sessions/binding_made.h"
#include "daemon/sessions/binding_resolution.h"
#include "daemon/sessions/housekeeping.h"
#include "daemon/sessions/launch_preparation.h"
#include "daemon/sessions/session_lifecycle.h"
#include "daemon/sessions/session_record.h"
#include "logging/log_macros.h"
#include "process_group/process_probe.h"

namespace qh {

namespace {

// The last sleep before the deadline is cut to the time left, so the wait never runs much past its
// limit.
constexpr std::chrono::milliseconds kAfterPidProbeInterval{100};

Status check_directory(const SessionSpec& spec) {
  if (!existing_absolute_directory(spec.cwd)) return AppError("session directory must be an existing absolute path");
  return ok_status();
}

}  // namespace

Status wait_for_previous_process(uint32_t pid, std::chrono::milliseconds limit) {
  // A process that is already gone returns at once, without a deadline being computed.
  if (!process_exists(pid)) return ok_status();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_exists(pid)) return ok_status();
    // For example, with 30 ms left the sleep is 30 ms rather than 100 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kAfterPidProbeInterval, deadline - std::chrono::steady_clock::now()));
  }
  // One more probe after the deadline, so a process that ended during the final sleep is not
  // reported as still running.
  if (process_exists(pid)) {
    return AppError("Previous session process is still running; refusing to start a duplicate writer");
  }
  return ok_status();
}

Result<SessionInfo> daemon_create_handler(SessionRegistry& registry, const SessionSpec& spec) {
  QH_TRY_STATUS(check_directory(spec));
  // The wait of up to kAfterPidWait happens before the creation lock is taken, so it does not hold
  // up other creations.
  if (spec.after_pid) QH_TRY_STATUS(wait_for_previous_process(*spec.after_pid));
  std::lock_guard creation(registry.creation_mutex());
  // The sweep runs only once the lock is held, so no other creation can add a session between this
  // sweep and this session's registration.
  daemon_sweep_session_list(registry);
  QH_TRY_ASSIGN(launch, registry.launcher()->prepare(spec));
  ChildCommand command = session_command_from_launch(spec.target, launch);
  return session_create(registry, spec, std::move(launch.provider), std::move(command));
}

Result<SessionInfo> daemon_create_prepared_handler(SessionRegistry& registry, const SessionSpec& spec,
                                                   const PreparedSessionLaunch& launch) {
  // Validation and command building need no lock; only the sweep and the creation run under it.
  QH_TRY_ASSIGN(provider, validate_prepared_launch(spec, launch));
  ChildCommand command = session_command_from_launch(spec.target, launch);
  std::lock_guard creation(registry.creation_mutex());
  daemon_sweep_session_list(registry);
  return session_create(registry, spec, std::move(provider), std::move(command));
}

Result<SessionInfo> session_create(SessionRegistry& registry, const SessionSpec& spec,
                                   std::optional<ProviderSessionBindingSnapshot> binding, ChildCommand command) {
  // Checked first, so a daemon that has begun shutting down adds no session, even when the request
  // passed its earlier checks.
  if (registry.closed().load()) return AppError("daemon is shutting down");
  // Only an exact-origin binding is resolved again against the bindings of the sessions already
  // registered; any other binding passes through unchanged.
  if (binding && std::holds_alternative<ExactOrigin>(binding->origin)) {
    QH_TRY_ASSIGN(resolved, binding_resolve_against(*binding, daemon_collect_bindings(registry)));
    binding = binding_within_limits(std::move(resolved));
    QH_TRY_STATUS(binding_check_managed_writer(registry, *binding, nullptr));
  }
  // The registry supplies the id, and a failed record write becomes the registration's error.
  QH_TRY_ASSIGN(session, registry.register_new([&](std::string id) -> Result<std::shared_ptr<DaemonSession>> {
    auto built =
        session_build(std::move(id), spec, registry.ring_capacity(), binding, registry.record_dir(), registry.clock());
    QH_TRY_STATUS(session_write_record(*built));
    return built;
  }));
  try {
    // The thread gets its own shared pointer, so the session outlives this call once the thread is
    // detached.
    std::thread(session_launch_thread, std::move(command), session).detach();
  } catch (const std::system_error& e) {
    // The registration is undone before the record. A failed removal is only logged, because the
    // thread error is what the caller receives.
    registry.remove(session->id());
    Status removed = session_remove_record(*session);
    if (!removed.ok()) QH_LOG_DEBUG("session {}: record not removed: {}", session->id(), removed.error().to_string());
    return AppError(e.what()).context("could not start the session's launch");
  }
  // The launch thread may already be running, so the state this reports may have moved past
  // pending.
  return session_info_snapshot(*session);
}

}  // namespace qh
