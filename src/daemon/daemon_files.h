#pragma once
// The daemon's own files: preparing its private directory, the token and pid
// files written fresh at every start, and removing the runtime files at the
// end.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "core/files.h"
#include "daemon/daemon_paths.h"

namespace qh {

// The longest socket path the daemon accepts. Linux would take 107 bytes;
// keeping the lower limit makes a data home behave the same everywhere.
inline constexpr size_t kDaemonSocketPathMax = 103;

// Refuses a socket path over 103 bytes ("daemon socket path is too long for
// a Unix socket: {}") before anything is created, then creates the daemon
// directory with its parents ("could not create {}") and sets it to 0700.
Status daemon_prepare_dir(const DaemonPaths& paths);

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

}  // namespace qh
