/*
 * Switches a pipe descriptor to non-blocking mode and drains it in bounded turns, so that one
 * thread can poll several of a child's streams in a row and never stall on any one of them.
 */
#include "process_group/pipe_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qh {

Status set_nonblocking(int fd) {
  // The current flags are read first so that setting O_NONBLOCK keeps the access mode and any
  // other flags already set.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return AppError::from_errno(errno);
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return AppError::from_errno(errno);
  return ok_status();
}

Result<PipeTurn> read_pipe_turn(int fd, const std::function<bool(std::string_view)>& sink) {
  char buf[kPipeReadChunk];
  // A turn moves at most 16 × 8192 = 131072 bytes, so one busy pipe cannot starve the other
  // streams polled by the same thread.
  for (int i = 0; i < kPipeReadsPerTurn; ++i) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (!sink(std::string_view(buf, static_cast<size_t>(n)))) return PipeTurn::Open;
      continue;
    }
    if (n == 0) return PipeTurn::Eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PipeTurn::Open;
    return AppError::from_errno(errno);
  }
  return PipeTurn::Open;
}

}  // namespace qh
