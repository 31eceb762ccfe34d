#pragma once
// The daemon's own files: preparing its private directory, the token and pid
// files written fresh at every start, and removing the runtime files at the
// end.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/files.h"
#include "daemon/protocol/daemon_paths.h"

namespace qh {

// The longest socket path the daemon accepts. Linux would take 107 bytes;
// keeping the lower limit makes a data home behave the same everywhere.
inline constexpr size_t kDaemonSocketPathMax = 103;

// Refuses a socket path over 103 bytes ("daemon socket path is too long for
// a Unix socket: {}") before anything is created, then creates the daemon
// directory with its missing parents, each 0700 ("could not create {}"), or
// makes an existing one 0700. A symbolic link in its place is refused, its
// target left as it is.
Status daemon_prepare_dir(const DaemonPaths& paths);

// The lock file that a daemon holds for its whole life, from before it
// loads its sessions until after its last record is saved.
std::filesystem::path daemon_lock_path(const DaemonPaths& paths);
// Whether a process holds the daemon's lock: a daemon that runs, or one
// still starting. Looks by taking the lock for an instant when it is free.
bool daemon_lock_held(const DaemonPaths& paths);

// Opens daemon.log for appending (created 0600): a symbolic link, a FIFO or
// anything else that is not a regular file in its place is refused.
Result<AppendFile> daemon_open_log(const DaemonPaths& paths);

// How the token and pid files are written at every start: any old file is
// removed first, the new one is created exclusively (a file that reappears
// in between is an error, never appended to), written whole and flushed to
// stable storage.
inline constexpr NewFileOptions kDaemonRuntimeFile{.durable = true, .remove_existing = true};

// A new access token: two random version-4 UUIDs without hyphens, 64
// lower-case hexadecimal characters.
std::string daemon_new_token();

// Removes the socket, the token and the pid file, in that order, ignoring
// every failure.
void daemon_remove_runtime_files(const DaemonPaths& paths);

// The first of the socket, the token and the pid file, in the order above,
// that is still there (a symbolic link counts as itself).
std::optional<std::filesystem::path> daemon_runtime_file_left(const DaemonPaths& paths);

// Removes what a daemon that has let go of its lock left of its runtime
// files, holding daemon.lock meanwhile, so that no daemon starting at the
// same time can have written its own: false, with nothing touched, when a
// daemon holds the lock. A file that stays is an error ("could not remove
// {path}" with the system's reason).
Result<bool> daemon_remove_leftover_runtime_files(const DaemonPaths& paths);

}  // namespace qh
