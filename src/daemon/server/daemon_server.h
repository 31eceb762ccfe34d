#pragma once
// The session daemon process (`daemon run`): one per user, holding
// daemon.lock for its whole life; it loads the stored sessions, writes a new
// token and its pid, listens on daemon.sock, serves each connection on a
// thread of its own and sweeps every half second, until a `shutdown`
// request; then it stops every session and removes its runtime files.

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/result.h"
#include "daemon/protocol/daemon_paths.h"
#include "daemon/sessions/session_registry.h"
#include "store/lock_file.h"

namespace qh {

// The pause after an accept that failed (out of descriptors, say), so that
// the loop does not spin while the cause lasts.
inline constexpr std::chrono::milliseconds kAcceptFailurePause{100};

// How long a new daemon waits for the holder of daemon.lock while nobody
// answers on the socket: a daemon that has just died keeps its lock and its
// socket for a moment after its death, and one still loading its sessions
// answers only once it has loaded them. The socket is asked again at every
// pause.
inline constexpr std::chrono::seconds kDaemonLockWait{5};
inline constexpr std::chrono::milliseconds kDaemonLockRecheck{50};

// Takes daemon.lock, held for the daemon's whole life, so that no two
// daemons serve one data home. While another process holds it, the socket
// is asked whether a daemon answers (daemon_connect_found_none): one that
// answers, even with a refusal, fails the wait with "quillhart daemon is
// already running"; otherwise the lock is waited for up to `limit`, after
// which the error is "waited {limit} for the quillhart daemon holding {lock}
// to answer on {socket} or to exit". A daemon.lock that cannot be opened (a
// symbolic link is refused) is an error too.
Result<LockFile> daemon_take_lock(const DaemonPaths& paths, std::chrono::milliseconds limit = kDaemonLockWait);

// Serves the daemon of `data_home` (at daemon_paths_in) until a shutdown
// request. Errors: those of daemon_take_lock,
// "quillhart daemon is already running" (another daemon answers on the
// socket), the too-long socket path, the record loader's errors, "refusing to replace {socket}:
// it is {what}" when anything but a socket of this user is at the socket
// path (it is left as it is), and the failures of writing the token and pid,
// binding ("could not bind {}") and reading the token back.
Status daemon_serve(const std::filesystem::path& data_home);

// The shutdown sweep: under the creation lock, marks the registry closed and
// stops every pending or running session, ending their programs together.
void daemon_stop_all_sessions(SessionRegistry& registry);

}  // namespace qh
