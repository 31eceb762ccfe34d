#pragma once
// The session daemon process (`daemon run`): one per user, holding
// daemon.lock for its whole life; it loads the stored sessions, writes a new
// token and its pid, listens on daemon.sock, serves each connection on a
// thread of its own and sweeps every half second, until a `shutdown`
// request; then it stops every session and removes its runtime files.

#include <chrono>
#include <memory>

#include "base/result.h"
#include "daemon/daemon_paths.h"
#include "daemon/session_registry.h"

namespace qh {

// The pause after an accept that failed (out of descriptors, say), so that
// the loop does not spin while the cause lasts.
inline constexpr std::chrono::milliseconds kAcceptFailurePause{100};

// Serves until a shutdown request. Errors: "quillhart daemon is already
// running" (the lock is held, or another daemon answers on the socket), the
// too-long socket path, a daemon.lock that cannot be opened (a symbolic link
// is refused), the record loader's errors, "refusing to replace {socket}:
// it is {what}" when anything but a socket of this user is at the socket
// path (it is left as it is), and the failures of writing the token and pid,
// binding ("could not bind {}") and reading the token back.
Status daemon_serve(const DaemonPaths& paths);

// The shutdown sweep: under the creation lock, marks the registry closed and
// stops every pending or running session, ending their programs together.
void daemon_stop_all_sessions(SessionRegistry& registry);

}  // namespace qh
