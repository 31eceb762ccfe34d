/*
 * Resumes an ended session by checking, in order, that it is not live, that no earlier process can
 * still be writing, and that an exact native session and a binding were recorded, then
 * revalidating that binding against the recorded native session and creating a new session through
 * session_create with a resume command. Every refusal returns an error before anything is created,
 * and the old session is never changed.
 */
#include "daemon/sessions/session_resume.h"

#include "core/paths.h"
#include "daemon/sessions/agent_argv.h"
#include "daemon/sessions/binding_made.h"
#include "daemon/sessions/binding_resolution.h"
#include "daemon/sessions/launch_preparation.h"
#include "daemon/sessions/session_create.h"
#include "process_group/process_probe.h"

namespace qh {

Result<SessionInfo> daemon_resume_handler(SessionRegistry& registry, const std::string& session_id, uint16_t cols,
                                          uint16_t rows) {
  // Held until session_create returns, so anything else taking the creation lock waits until these
  // checks and the new session's registration are done together.
  std::lock_guard creation(registry.creation_mutex());
  QH_TRY_ASSIGN(old, daemon_lookup_session(registry, session_id));
  const SessionInfo info = session_info_snapshot(*old);
  if (info.state.is_live()) return AppError("Session is still running; attach to it instead");
  // An interrupted session with no recorded pid cannot be checked for a surviving process, so it
  // is refused rather than risking two writers on one conversation.
  if (info.state.kind == SessionState::Kind::Interrupted && !info.pid) {
    return AppError(
        "Recovery unavailable: daemon stopped before process ownership was recorded; cannot exclude a surviving "
        "writer");
  }
  // A recorded pid that still exists may be the old child; starting the resumed agent would then
  // give the native conversation a second writer.
  if (info.pid && process_exists(*info.pid)) {
    return AppError("Previous native process may still be running; recovery cannot start a duplicate writer");
  }
  if (!info.native_session) {
    return AppError("Recovery unavailable: no exact native session was recorded; refusing latest-session fallback");
  }
  const NativeTaskSession& native = *info.native_session;
  const auto binding = session_binding_snapshot(*old);
  if (!binding) return AppError("Recovery unavailable: provider binding was not recorded");
  // Both sides resolved: a directory reached through a symbolic link is the
  // same project whichever way it was written down.
  if (!paths_same_resolved(native.cwd, info.cwd)) {
    return AppError("Native session belongs to a different provider or project");
  }
  // The identity and both paths are validated before they are copied into the reference used for
  // revalidation below.
  if (!native_session_id_valid(native.id)) return AppError("Invalid native session identity");
  if (!absolute_path_text(native.native_path) || !absolute_path_text(native.cwd)) {
    return AppError("Native session paths must be absolute");
  }
  SessionRef ref;
  ref.id = native.id;
  ref.cwd = native.cwd;
  ref.native_path = native.native_path;
  // The reference's update time is set to the epoch value; the id and paths are what the exact
  // binding is built from.
  ref.updated_at = session_time_epoch();
  const AgentInstall install = binding_install(*binding);
  // A failed resolution is returned with context added, and no new session is made.
  auto resolved = binding_resolve_against(exact_binding_new(native.agent, install, ref), {});
  if (!resolved.ok()) return std::move(resolved).error().context("Native session could not be revalidated");
  // The argv is built from the recorded native id, not from a lookup of the latest session.
  QH_TRY_ASSIGN(launch, agent_launch_build(native.agent,
                                           adapter_resume_argv(native.agent, install, native.id, std::nullopt), true));
  SessionSpec spec;
  // Only the target and directory carry over from the old session; the terminal size is the one
  // given with this request.
  spec.target = old->spec().target;
  spec.cwd = info.cwd;
  spec.cols = cols;
  spec.rows = rows;
  spec.fresh = false;
  // Checked here, after the binding checks, because the recorded directory may have been removed
  // since it was recorded.
  if (!existing_absolute_directory(spec.cwd)) return AppError("session directory must be an existing absolute path");
  ChildCommand command = session_command_from_launch(spec.target, launch);
  return session_create(registry, spec, std::move(resolved).value(), std::move(command));
}

}  // namespace qh
