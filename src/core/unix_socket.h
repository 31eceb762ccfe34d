#pragma once
// Client ends of local stream sockets: connecting to a socket file, and the
// time limits of a connected socket.

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/result.h"
#include "core/unique_fd.h"

namespace qh {

// A connected Unix stream socket (close-on-exec). Fails with the system error
// of socket() or connect(); a path too long for a socket address fails with
// ENAMETOOLONG (one holding a NUL byte with EINVAL) before anything is tried.
Result<UniqueFd> unix_stream_connect(const std::filesystem::path& path);

// How long one read (or write) may wait on the socket before it fails with a
// time-out; nothing means no limit.
using SocketTimeLimit = std::optional<std::chrono::milliseconds>;

Status socket_set_receive_limit(int fd, SocketTimeLimit limit);
Status socket_set_send_limit(int fd, SocketTimeLimit limit);
Result<SocketTimeLimit> socket_receive_limit(int fd);
Result<SocketTimeLimit> socket_send_limit(int fd);

}  // namespace qh
