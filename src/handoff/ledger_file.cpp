/*
 * Reads a descriptor line by line and writes a byte string out in full; both retry EINTR and
 * return any other failure as the operating-system error.
 */
#include "handoff/ledger_file.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qh {

Status for_each_line(int fd, const std::function<void(std::string_view)>& on_line) {
  char buf[8192];
  std::string pending;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::from_errno(errno);
    }
    if (n == 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      on_line(line);
    }
    // Only the tail after the last line feed stays, to be joined to the next read; the views
    // already handed to `on_line` point into `pending` and are invalid after this.
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    std::string_view line = pending;
    if (line.back() == '\r') line.remove_suffix(1);
    on_line(line);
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
    // A write that takes no bytes would loop forever, so it fails as EIO.
    if (n == 0) return AppError::from_errno(EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

}  // namespace qh
