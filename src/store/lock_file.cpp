#include "store/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/text.h"

namespace qh {

namespace {

Result<UniqueFd> open_lock_file(const std::filesystem::path& path, const LockFileMessages& messages) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    int err = errno;
    // A directory, or a pipe nobody reads, is simply not a lock file.
    if (err == EISDIR || err == ENXIO) return AppError::from_errno(err, messages.not_regular);
    return AppError::from_errno(err, fmt::format("could not open {}", display_path(path)));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return AppError(messages.not_regular);
  return fd;
}

}  // namespace

Result<HeldLock> try_lock_file(const std::filesystem::path& path, const LockFileMessages& messages) {
  QH_TRY_ASSIGN(fd, open_lock_file(path, messages));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return AppError(messages.busy);
  return HeldLock(std::move(fd));
}

Result<HeldLock> wait_lock_file(const std::filesystem::path& path, const LockFileMessages& messages) {
  QH_TRY_ASSIGN(fd, open_lock_file(path, messages));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return AppError::from_errno(errno, messages.busy);
  }
  return HeldLock(std::move(fd));
}

}  // namespace qh
