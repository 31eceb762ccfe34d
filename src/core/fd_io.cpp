#include "core/fd_io.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace qh {

namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kTailFirstRead = 4096;

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Waits up to a second, and never past `deadline`, for the descriptor to be
// ready for `events`: whether it is. The deadline passed is the time-out
// error (ETIMEDOUT); an interrupted wait counts as not ready.
Result<bool> wait_ready_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return AppError::from_errno(ETIMEDOUT);
  struct pollfd p {
    fd, events, 0
  };
  const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
  if (ready < 0 && errno != EINTR) return AppError::from_errno(errno);
  return ready > 0;
}

}  // namespace

ssize_t read_some(int fd, char* buf, size_t want) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

Status set_fd_mode(int fd, mode_t mode) {
  while (::fchmod(fd, mode) != 0) {
    if (errno != EINTR) return AppError::from_errno(errno);
  }
  return ok_status();
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::from_errno(errno);
    }
    if (n == 0) return AppError("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

Status write_all_to_child(int fd, std::string_view bytes) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  return write_all(fd, bytes);
}

Status write_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return AppError("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return AppError::from_errno(errno);
    QH_TRY_STATUS(wait_ready_until(fd, POLLOUT, deadline));
  }
  return ok_status();
}

Result<size_t> read_some_until(int fd, char* buf, size_t want, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    QH_TRY_ASSIGN(ready, wait_ready_until(fd, POLLIN, deadline));
    if (!ready) continue;
    const ssize_t n = ::read(fd, buf, want);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return AppError::from_errno(errno);
  }
}

Result<std::string> read_line_until(int fd, size_t limit, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    QH_TRY_ASSIGN(n, read_some_until(fd, buf, std::min(sizeof buf, limit - out.size()), deadline));
    if (n == 0) break;
    const std::string_view piece(buf, n);
    const size_t lf = piece.find('\n');
    if (lf != std::string_view::npos) {
      out.append(piece.substr(0, lf + 1));
      break;
    }
    out.append(piece);
  }
  return out;
}

Result<std::string> read_up_to(int fd, size_t limit, size_t expected) {
  std::string out;
  // One byte more than expected, so that reaching the end costs no regrowth.
  if (expected > 0) out.reserve(std::min(limit, expected + 1));
  char buf[kReadChunk];
  while (out.size() < limit) {
    const ssize_t n = read_some(fd, buf, std::min(kReadChunk, limit - out.size()));
    if (n < 0) return AppError::from_errno(errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_all(int fd) { return read_up_to(fd, std::numeric_limits<size_t>::max()); }

Result<std::string> read_at(int fd, uint64_t offset, size_t len) {
  std::string out(len, '\0');
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::from_errno(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<FileTail> read_file_tail(int fd, const std::function<bool(std::string_view line)>& skip) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return AppError::from_errno(errno);
  FileTail tail;
  if (st.st_size <= 0) return tail;
  // `held` is the file from offset `start` up to the end of the line being
  // looked at; only its first `unsearched` bytes can still hold a line feed.
  uint64_t start = static_cast<uint64_t>(st.st_size);
  std::string held;
  size_t unsearched = 0;
  for (;;) {
    const size_t lf = unsearched == 0 ? std::string::npos : held.rfind('\n', unsearched - 1);
    if (lf != std::string::npos || start == 0) {
      const size_t from = lf == std::string::npos ? 0 : lf + 1;
      const std::string_view line = without_cr(std::string_view(held).substr(from));
      if (!skip(line)) {
        tail.last_line = std::string(line);
        return tail;
      }
      if (lf == std::string::npos) return tail;
      held.resize(lf);
      unsearched = lf;
      continue;
    }
    // The first read is small (a last line is usually short); each later
    // one at least doubles what is held, so a line of any length costs
    // reads and copies in proportion to its size.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(start, std::max(kTailFirstRead, held.size())));
    QH_TRY_ASSIGN(piece, read_at(fd, start - want, want));
    if (piece.size() != want) return AppError("the file shrank while it was read");
    const bool file_end = start == static_cast<uint64_t>(st.st_size);
    start -= want;
    if (file_end) {
      // The file's final line feed ends its last line; no line follows it.
      tail.ends_with_line_feed = piece.back() == '\n';
      if (tail.ends_with_line_feed) piece.pop_back();
    }
    unsearched = piece.size();
    if (held.empty()) {
      held = std::move(piece);
    } else {
      held.insert(0, piece);
    }
  }
}

Status for_each_line(int fd, const std::function<void(std::string_view line)>& on_line) {
  std::string pending;
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = read_some(fd, buf, sizeof buf);
    if (n < 0) return AppError::from_errno(errno);
    if (n == 0) break;
    // Only the new bytes can hold a line end: a line far longer than a
    // chunk must not be rescanned from its start on every read.
    size_t scan_from = pending.size();
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', scan_from)) != std::string::npos; start = scan_from = nl + 1) {
      on_line(without_cr(std::string_view(pending).substr(start, nl - start)));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) on_line(without_cr(pending));
  return ok_status();
}

}  // namespace qh
