/*
 * Wraps two POSIX calls: a write loop on a non-blocking descriptor that reports partial progress,
 * and one poll bounded by a timeout.
 */
#include "conversations/transport/agent_process.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qh {

Result<PipeWrite> write_nonblocking(int fd, std::string_view bytes, size_t& written) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Partial writes loop on. Would-block or EINTR stop with Progress, and `written` is only added
    // to, never reset.
    if (n > 0) {
      written += static_cast<size_t>(n);
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return PipeWrite::Refused;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PipeWrite::Progress;
    return AppError::from_errno(errno);
  }
  return PipeWrite::Progress;
}

void wait_for_pipes(std::initializer_list<int> readable, int writable, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (int fd : readable) {
    // Negative descriptors are left out of the poll set entirely.
    if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
  }
  if (writable >= 0) fds.push_back(pollfd{writable, POLLOUT, 0});
  ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
}

}  // namespace qh
