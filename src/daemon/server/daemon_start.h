#pragma once
// Making sure a session daemon runs: connect to it, or start one in the
// background and wait until it answers.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "daemon/protocol/daemon_paths.h"

namespace qh {

// The longest pause between two looks for a started daemon (the first
// come sooner).
inline constexpr std::chrono::milliseconds kDaemonStartRetry{50};
// Once the started process has exited (the loser of two starts does as soon
// as the winner answers), another daemon is looked for this long from the
// start.
inline constexpr std::chrono::seconds kDaemonStartWait{5};
// While the started process still runs (loading many records, say), it is
// waited for this long.
inline constexpr std::chrono::seconds kDaemonStartWaitAlive{30};

// True when this call started the daemon that answers, false when one
// already answered or another start's process became the daemon. `program`
// with `args` is what runs as the daemon (the running executable with
// `daemon run`): in a new session, input from the null device, output and
// errors appended to daemon.log (created 0600; a link or anything else that
// is not a regular file there is refused). It is started when no daemon
// answers (daemon_connect_found_none: a connection that ends before the
// hello's answer is no daemon). Errors: a refused handshake of a running
// daemon (Unauthorized, VersionMismatch, ...) as it is; "could not
// start quillhart daemon" when the program cannot be started; "daemon is
// still starting; see {log}" when the wait ends while a daemon (this one's
// or another start's) holds its lock without answering yet; otherwise
// "daemon did not start: {error}; see {log}" with the last error the
// program wrote to the log, or "daemon did not start; see {log}" when it
// wrote none. Connections made here are closed again.
Result<bool> connect_or_start_daemon(const DaemonPaths& paths, const std::filesystem::path& program,
                                     const std::vector<std::string>& args);

}  // namespace qh
