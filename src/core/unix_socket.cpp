/*
 * Wraps POSIX socket calls behind Status and Result values: filling an address from a path,
 * connecting a stream socket (blocking or with a deadline), writing bytes in full, shutting a
 * connection down, and setting or reading the receive and send time limits. Each failing system
 * call becomes AppError::from_errno with that call's errno. Each new descriptor is held in a
 * UniqueFd from the moment it is made, so every early return closes it.
 */
#include "core/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace qh {

namespace {

// Both limits go through one timeval. With no limit it stays zeroed, which the kernel reads as no
// limit; a limit of 1500 ms becomes 1 s and 500000 us.
Status set_limit(int fd, int option, SocketTimeLimit limit) {
  struct timeval tv {};
  if (limit) {
    const auto ms = limit->count() > 0 ? limit->count() : 1;  // zero would mean no limit
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return AppError::from_errno(errno);
  return ok_status();
}

Result<SocketTimeLimit> get_limit(int fd, int option) {
  struct timeval tv {};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0) return AppError::from_errno(errno);
  // This is the inverse of set_limit: a zeroed timeval means no limit, and anything else is read
  // back in whole milliseconds, so 1 s and 1500 us gives 1001 ms.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) return SocketTimeLimit();
  return SocketTimeLimit(std::chrono::milliseconds(static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000));
}

}  // namespace

Status unix_socket_address(const std::filesystem::path& path, struct sockaddr_un& addr) {
  // Zeroing the address first leaves the byte after the copied path as its NUL, and the >= test
  // below keeps room for that byte.
  addr = {};
  const std::string& native = path.native();
  // A NUL inside the path would end the name at that byte, so it is refused.
  if (native.find('\0') != std::string::npos) return AppError::from_errno(EINVAL);
  if (native.size() >= sizeof addr.sun_path) return AppError::from_errno(ENAMETOOLONG);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, native.data(), native.size());
  return ok_status();
}

Result<UniqueFd> unix_stream_connect(const std::filesystem::path& path) {
  struct sockaddr_un addr {};
  QH_TRY_STATUS(unix_socket_address(path, addr));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return AppError::from_errno(errno);
  // An interrupted connect goes on in the background; it counts as failed
  // rather than being waited for.
  if (::connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
    return AppError::from_errno(errno);
  }
  return fd;
}

Result<UniqueFd> unix_stream_connect_within(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  struct sockaddr_un addr {};
  QH_TRY_STATUS(unix_socket_address(path, addr));
  return stream_connect_within(reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr, limit);
}

Result<UniqueFd> stream_connect_within(const struct sockaddr* addr, unsigned int addr_len,
                                       std::chrono::milliseconds limit) {
  // The socket is non-blocking, so connect returns EINPROGRESS at once instead of waiting for the
  // peer.
  UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return AppError::from_errno(errno);
  if (::connect(fd.get(), addr, addr_len) != 0) {
    // A local socket whose backlog is full fails at once (EAGAIN); only a
    // connection in progress is waited for.
    if (errno != EINPROGRESS) return AppError::from_errno(errno);
    struct pollfd p {
      fd.get(), POLLOUT, 0
    };
    // Writability marks the end of the connect. A result of 0 means the deadline passed and -1
    // means poll failed or was interrupted; both are reported as ETIMEDOUT.
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready <= 0) return AppError::from_errno(ETIMEDOUT);
    int pending = 0;
    socklen_t len = sizeof pending;
    // The finished connect's own outcome is read from SO_ERROR; a refused connection shows up here
    // as a nonzero pending error.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return AppError::from_errno(errno);
    if (pending != 0) return AppError::from_errno(pending);
  }
  // Only O_NONBLOCK is cleared: the other status flags are read first and written back unchanged.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return AppError::from_errno(errno);
  return fd;
}

Status socket_send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::from_errno(errno);
    }
    // A short send leaves an unsent tail, which the next pass writes; an interrupted send is
    // retried unchanged.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

Status socket_hang_up(int fd) {
  if (::shutdown(fd, SHUT_RDWR) != 0) return AppError::from_errno(errno);
  return ok_status();
}

Status socket_set_receive_limit(int fd, SocketTimeLimit limit) { return set_limit(fd, SO_RCVTIMEO, limit); }
Status socket_set_send_limit(int fd, SocketTimeLimit limit) { return set_limit(fd, SO_SNDTIMEO, limit); }
Result<SocketTimeLimit> socket_receive_limit(int fd) { return get_limit(fd, SO_RCVTIMEO); }
Result<SocketTimeLimit> socket_send_limit(int fd) { return get_limit(fd, SO_SNDTIMEO); }

}  // namespace qh
