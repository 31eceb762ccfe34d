#pragma once
// Local stream sockets: the address of a socket file, connecting to one (or,
// with a deadline, to any stream socket address), and the time limits of a
// connected socket. The server side is
// core/local_server.h.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "core/unique_fd.h"

struct sockaddr;
struct sockaddr_un;

namespace qh {

// Fills `addr` with the socket address of `path` (the path and its
// terminating NUL). A path too long for a socket address fails with
// ENAMETOOLONG, one holding a NUL byte with EINVAL.
Status unix_socket_address(const std::filesystem::path& path, struct sockaddr_un& addr);

// A connected Unix stream socket (close-on-exec). Fails with the system error
// of socket() or connect(); a path too long for a socket address fails with
// ENAMETOOLONG (one holding a NUL byte with EINVAL) before anything is tried.
Result<UniqueFd> unix_stream_connect(const std::filesystem::path& path);

// The same, but the connection is made without blocking and waited for at
// most `limit`; a connection still pending then, or a wait cut short by a
// signal, fails with the time-out error (ETIMEDOUT). The socket handed back
// is in blocking mode.
Result<UniqueFd> unix_stream_connect_within(const std::filesystem::path& path, std::chrono::milliseconds limit);

// The same for any stream socket address (a TCP address among them): the
// socket is made for the address's family.
Result<UniqueFd> stream_connect_within(const struct sockaddr* addr, unsigned int addr_len,
                                       std::chrono::milliseconds limit);

// How long one read (or write) may wait on the socket before it fails with a
// time-out; nothing means no limit.
using SocketTimeLimit = std::optional<std::chrono::milliseconds>;

// Writes all of `bytes` to a connected socket. A peer that has gone makes
// an error ("Broken pipe"), never a SIGPIPE, whatever the process does with
// that signal.
Status socket_send_all(int fd, std::string_view bytes);

// Ends a connected socket in both directions, whichever descriptor of it is
// given: a read waiting on another descriptor of the same connection returns
// the end of the stream. Fails with the system's error (a descriptor that is
// not a connected socket).
Status socket_hang_up(int fd);

Status socket_set_receive_limit(int fd, SocketTimeLimit limit);
Status socket_set_send_limit(int fd, SocketTimeLimit limit);
Result<SocketTimeLimit> socket_receive_limit(int fd);
Result<SocketTimeLimit> socket_send_limit(int fd);

}  // namespace qh
