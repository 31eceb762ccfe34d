#include "store/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/text.h"

namespace qh {

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void HeldLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<HeldLock> try_lock_file(const std::filesystem::path& path, const LockFileMessages& messages) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    // A directory, or a pipe nobody reads, is simply not a lock file.
    if (err == EISDIR || err == ENXIO) return AppError::from_errno(err, messages.not_regular);
    return AppError::from_errno(err, fmt::format("could not open {}", utf8_lossy(path.native())));
  }
  HeldLock lock(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return AppError(messages.not_regular);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return AppError(messages.busy);
  return lock;
}

}  // namespace qh
