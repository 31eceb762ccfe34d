#pragma once
// Where the background scheduler of a task-store directory listens: a
// private per-user directory under /tmp holding one socket per store,
// named after a hash of the store's resolved path. The path is short and
// fixed whatever the data home's length, so it always fits a socket address.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>

#include "base/result.h"

namespace qh {

// A client refuses a socket path longer than this.
inline constexpr size_t kSchedulerSocketPathMax = 103;

// "/tmp/quillhart-schedulers-" and the effective user id.
std::filesystem::path scheduler_socket_dir();

// Creates `dir` (mode 0700, not its parents) when missing and checks it
// without following a link: a directory with permission bits exactly 0700
// owned by the effective user, else "Scheduler socket directory must be
// private and owned by this user". Other creation failures are the system's.
Status scheduler_socket_dir_ensure(const std::filesystem::path& dir);

// The socket of the store in `dir`: the first 32 hexadecimal digits of the
// SHA-256 of the resolved store path ("~", relative paths and links give one
// name for one existing directory), with ".sock", in `socket_dir`.
std::filesystem::path scheduler_socket_name_in(const std::filesystem::path& socket_dir,
                                               const std::filesystem::path& data_dir);

// The socket path of the store in `data_dir`, after making sure the socket
// directory is private.
Result<std::filesystem::path> scheduler_socket_path(const std::filesystem::path& data_dir);

// True for a socket file with no group or other permission bits, owned by
// `uid`.
bool scheduler_endpoint_is_private(mode_t mode, uid_t owner, uid_t uid);

}  // namespace qh
