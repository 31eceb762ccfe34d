#pragma once
// Local stream sockets: connecting to a socket file, listening on one and
// accepting from it, and the time limits of a connected socket.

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

// The same, but the connection is made without blocking and waited for at
// most `limit`; a connection still pending then, or a wait cut short by a
// signal, fails with the time-out error (ETIMEDOUT). The socket handed back
// is in blocking mode.
Result<UniqueFd> unix_stream_connect_within(const std::filesystem::path& path, std::chrono::milliseconds limit);

// A Unix stream socket bound to `path` and listening with the largest
// backlog the system allows (close-on-exec). On any failure the socket is
// closed and the system error returned; a path that does not fit a socket
// address fails as unix_stream_connect's does.
Result<UniqueFd> unix_listener_bind(const std::filesystem::path& path);

// Takes the next connection of a listener (close-on-exec); an accept
// interrupted by a signal is tried again. Other failures are the system's.
Result<UniqueFd> unix_accept(int listen_fd);

// How long one read (or write) may wait on the socket before it fails with a
// time-out; nothing means no limit.
using SocketTimeLimit = std::optional<std::chrono::milliseconds>;

Status socket_set_receive_limit(int fd, SocketTimeLimit limit);
Status socket_set_send_limit(int fd, SocketTimeLimit limit);
Result<SocketTimeLimit> socket_receive_limit(int fd);
Result<SocketTimeLimit> socket_send_limit(int fd);

}  // namespace qh
