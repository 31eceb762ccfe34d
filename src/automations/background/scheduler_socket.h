#pragma once
// Where the background scheduler of a task-store directory listens: a
// private per-user directory under /tmp holding one socket per store,
// named after a hash of the store's resolved path. The path is short and
// fixed whatever the data home's length, so it always fits a socket address.
// When another user holds that directory's name, the sockets go to a private
// place of this user instead; the scheduler and every client choose alike.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <vector>

#include "base/result.h"

namespace qh {

// A client refuses a socket path longer than this.
inline constexpr size_t kSchedulerSocketPathMax = 103;

// "/tmp/quillhart-schedulers-" and the effective user id.
std::filesystem::path scheduler_socket_dir();

// The places tried, in order, when scheduler_socket_dir() belongs to another
// user: "quillhart-schedulers" in XDG_RUNTIME_DIR when that is set to an
// absolute path, then "schedulers" in `data_home`.
std::vector<std::filesystem::path> scheduler_socket_dir_fallbacks(const std::filesystem::path& data_home);

// The socket directory in use: scheduler_socket_dir() when it is absent
// (it is created) or this user's own, else the first of the fallbacks that
// is private (created when missing) and short enough for a socket path.
// Fails as scheduler_socket_dir_ensure does on scheduler_socket_dir() when
// that is this user's own but not private, or when no fallback serves.
Result<std::filesystem::path> scheduler_socket_dir_choose(const std::filesystem::path& data_home);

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

// The socket path of the store in `data_dir`, in the directory
// scheduler_socket_dir_choose() settles on for `data_home`.
Result<std::filesystem::path> scheduler_socket_path(const std::filesystem::path& data_home,
                                                    const std::filesystem::path& data_dir);

// True for a socket file with no group or other permission bits, owned by
// `uid`.
bool scheduler_endpoint_is_private(mode_t mode, uid_t owner, uid_t uid);

}  // namespace qh
