#pragma once
// Rebuilding the daemon's sessions from their records at daemon start, all
// or nothing: a record that fails any check stops the start with a message
// that names the failure; nothing is skipped, moved aside or repaired.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/result.h"
#include "daemon/sessions/session_registry.h"

namespace qh {

// The interrupted-state message of a session that was pending or running.
inline constexpr std::string_view kRecoveryT1 =
    "Daemon stopped before this process exit was observed. Resume requires its exact recorded native session.";
// The recovery error of an interrupted session without a recorded process.
inline constexpr std::string_view kRecoveryT2 =
    "Daemon stopped before process ownership was recorded; exact resume is unavailable until the uncertain writer "
    "is resolved.";
// The recovery error and new untracked origin of a binding never confirmed.
inline constexpr std::string_view kRecoveryT3 =
    "Exact native identity was not confirmed before the daemon stopped; automatic recovery is unavailable.";

// Prepares `<daemon_dir>/sessions` (created 0700), deletes the temporary
// files of interrupted saves, reads and checks every `<id>.json`, restores
// each session as ended (pending and running become interrupted), saves its
// record again (a record that already holds exactly that is left as it is)
// and registers it. Records are read and saved several at a time; the
// failure told is the one a load of one record after another would meet
// first. The ring capacity in effect is the smaller
// of the one asked for and 4 MiB. The launcher and the duration are kept.
Result<std::shared_ptr<SessionRegistry>> daemon_load_session_records(const std::filesystem::path& daemon_dir,
                                                                     std::shared_ptr<SessionLauncher> launcher,
                                                                     uint64_t ring_capacity,
                                                                     std::chrono::nanoseconds duration);

}  // namespace qh
