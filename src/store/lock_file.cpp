#include "store/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/files.h"
#include "core/text.h"
#include "logging/log_macros.h"
#include "platform/flock_list.h"

namespace qh {

namespace {

// What goes before the system's error when the file cannot be opened or
// made: `messages.open_failed`, or "could not <verb> <path>".
std::string open_failed_text(const std::filesystem::path& path, const LockFileMessages& messages,
                             std::string_view verb) {
  return messages.open_failed.empty() ? fmt::format("could not {} {}", verb, display_path(path)) : messages.open_failed;
}

Result<UniqueFd> open_lock_file(const std::filesystem::path& path, const LockFileMessages& messages,
                                int access = O_WRONLY) {
  const auto open_failed = [&] { return open_failed_text(path, messages, "open"); };
  UniqueFd fd(::open(path.c_str(), access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    int err = errno;
    // A directory, or a pipe nobody reads, is simply not a lock file.
    if (err == EISDIR || err == ENXIO) return AppError::from_errno(err, messages.not_regular);
    return AppError::from_errno(err, open_failed());
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return AppError(messages.not_regular);
  // The umask may have narrowed a new file, and an old one may be more open.
  QH_TRY_STATUS(set_fd_mode(fd.get(), 0600).context(open_failed()));
  return fd;
}

// Opens a lock file that another process made, for a shared lock: read-only,
// never created, its mode left alone.
Result<UniqueFd> open_existing_lock_file(const std::filesystem::path& path, const LockFileMessages& messages) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENXIO) return AppError::from_errno(err, messages.not_regular);
    return AppError::from_errno(err, open_failed_text(path, messages, "open"));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return AppError(messages.not_regular);
  return fd;
}

// Takes `operation` (LOCK_EX or LOCK_SH, perhaps with LOCK_NB), again while
// a signal interrupts it; false with errno set when it is not taken.
bool take_flock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// A blocking flock cannot be given a time limit, so a helper thread blocks
// on a second descriptor of the same open file (the lock belongs to the open
// file, not the descriptor) while the caller waits for it with a limit. A
// caller that gives up leaves the helper to drop the lock as soon as it gets
// it.
struct LockWait {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  int err = 0;
};

Status wait_for_flock(int fd, std::chrono::milliseconds limit, const std::string& busy,
                      const LockWaitCheck* check) {
  UniqueFd waiter_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!waiter_fd.valid()) return AppError::from_errno(errno, "could not wait for a lock");
  auto wait = std::make_shared<LockWait>();
  std::thread([wait, raw = waiter_fd.release()] {
    int rc;
    do {
      rc = ::flock(raw, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    const int err = rc == 0 ? 0 : errno;
    std::lock_guard<std::mutex> hold(wait->mutex);
    wait->done = true;
    wait->err = err;
    // Closing the last descriptor of the open file gives the lock back.
    ::close(raw);
    if (!wait->abandoned) wait->done_cv.notify_all();
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> hold(wait->mutex);
  for (;;) {
    if (check) {
      hold.unlock();
      Status keep_waiting = check->check();
      hold.lock();
      if (!keep_waiting.ok()) {
        wait->abandoned = true;
        return keep_waiting;
      }
    }
    const auto until = check ? std::min(deadline, std::chrono::steady_clock::now() + check->interval) : deadline;
    if (wait->done_cv.wait_until(hold, until, [&] { return wait->done; })) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      wait->abandoned = true;
      return AppError(busy);
    }
  }
  if (wait->err != 0) return AppError::from_errno(wait->err, "could not take a lock");
  return ok_status();
}

}  // namespace

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void LockFile::release() {
  if (!fd_.valid()) return;
  while (::flock(fd_.get(), LOCK_UN) != 0 && errno == EINTR) {
  }
  fd_.reset();
}

bool LockFile::still_named(const std::filesystem::path& path) const {
  struct stat held{};
  struct stat named{};
  if (!fd_.valid() || ::fstat(fd_.get(), &held) != 0) {
    QH_LOG_DEBUG("lock: {} is not held", display_path(path));
    return false;
  }
  if (::lstat(path.c_str(), &named) != 0) {
    QH_LOG_DEBUG("lock: {} no longer names the locked file: {}", display_path(path), std::strerror(errno));
    return false;
  }
  if (!same_file(held, named)) {
    QH_LOG_DEBUG("lock: {} names another file than the locked one", display_path(path));
    return false;
  }
  return true;
}

Result<UniqueFd> create_new_lock_file(const std::filesystem::path& path, const LockFileMessages& messages) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.valid()) return AppError::from_errno(errno, open_failed_text(path, messages, "create"));
  // The umask may have narrowed it; the file is this caller's own.
  if (Status mode = set_fd_mode(fd.get(), 0600); !mode.ok()) {
    ::unlink(path.c_str());
    return std::move(mode).error().context(open_failed_text(path, messages, "create"));
  }
  return fd;
}

std::optional<LockFile> try_lock_opened(UniqueFd fd) {
  if (!take_flock(fd.get(), LOCK_EX | LOCK_NB)) return std::nullopt;
  return LockFile(std::move(fd));
}

Result<std::optional<LockFile>> try_share_lock_file(const std::filesystem::path& path,
                                                    const LockFileMessages& messages) {
  QH_TRY_ASSIGN(fd, open_existing_lock_file(path, messages));
  if (!take_flock(fd.get(), LOCK_SH | LOCK_NB)) return std::optional<LockFile>();
  return std::optional<LockFile>(LockFile(std::move(fd)));
}

Result<LockFile> wait_share_lock_file(const std::filesystem::path& path, const LockFileMessages& messages) {
  QH_TRY_ASSIGN(fd, open_existing_lock_file(path, messages));
  if (!take_flock(fd.get(), LOCK_SH)) return AppError::from_errno(errno, messages.busy);
  return LockFile(std::move(fd));
}

std::optional<pid_t> lock_file_holder(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    QH_LOG_DEBUG("lock: holder of {} unknown: {}", display_path(path), std::strerror(errno));
    return std::nullopt;
  }
  const auto entries = platform::flock_entries(st);
  if (!entries) {
    QH_LOG_DEBUG("lock: holder of {} unknown: the system's list of locks cannot be read", display_path(path));
    return std::nullopt;
  }
  for (const platform::FlockEntry& entry : *entries) {
    if (!entry.waiting && entry.exclusive && entry.pid > 0) return entry.pid;
  }
  QH_LOG_DEBUG("lock: holder of {} unknown: the system lists no holder it may name", display_path(path));
  return std::nullopt;
}

Result<LockFile> try_lock_file(const std::filesystem::path& path, const LockFileMessages& messages) {
  QH_TRY_ASSIGN(lock, try_lock_file_if_free(path, messages));
  if (!lock) return AppError(messages.busy);
  return std::move(*lock);
}

Result<std::optional<LockFile>> try_lock_file_if_free(const std::filesystem::path& path,
                                                      const LockFileMessages& messages) {
  QH_TRY_ASSIGN(fd, open_lock_file(path, messages));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::optional<LockFile>();
  return std::optional<LockFile>(LockFile(std::move(fd)));
}

namespace {

Result<LockFile> wait_lock_opened(const std::filesystem::path& path, const LockFileMessages& messages, int access) {
  QH_TRY_ASSIGN(fd, open_lock_file(path, messages, access));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return AppError::from_errno(errno, messages.busy);
  }
  return LockFile(std::move(fd));
}

}  // namespace

Result<LockFile> wait_lock_file(const std::filesystem::path& path, const LockFileMessages& messages) {
  return wait_lock_opened(path, messages, O_WRONLY);
}

Result<LockFile> wait_lock_append_file(const std::filesystem::path& path, const LockFileMessages& messages) {
  return wait_lock_opened(path, messages, O_RDWR | O_APPEND);
}

namespace {

Result<LockFile> wait_lock_bounded(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                   const LockFileMessages& messages, const LockWaitCheck* check) {
  QH_TRY_ASSIGN(fd, open_lock_file(path, messages));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return LockFile(std::move(fd));
  if (errno != EWOULDBLOCK && errno != EINTR) return AppError::from_errno(errno, "could not take a lock");
  QH_TRY_STATUS(wait_for_flock(fd.get(), limit, messages.busy, check));
  return LockFile(std::move(fd));
}

}  // namespace

Result<LockFile> wait_lock_file(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                const LockFileMessages& messages) {
  return wait_lock_bounded(path, limit, messages, nullptr);
}

Result<LockFile> wait_lock_file(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                const LockFileMessages& messages, const LockWaitCheck& check) {
  return wait_lock_bounded(path, limit, messages, &check);
}

}  // namespace qh
