#include "logging/log_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/files.h"
#include "logging/log_env.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

struct OpenedFile {
  int fd;
  uint64_t size;
};

// Opens (creating 0600) for appending, without following a final symbolic
// link and without blocking on a FIFO, and returns the current size.
Result<OpenedFile> open_log_file(const fs::path& path) {
  const std::string where = fmt::format("could not open {}", path.string());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
  if (fd < 0) return AppError::from_errno(errno, where);
  const auto fail = [&](AppError e) -> Result<OpenedFile> {
    ::close(fd);
    return e;
  };
  while (::fchmod(fd, 0600) != 0) {
    if (errno != EINTR) return fail(AppError::from_errno(errno, where));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(AppError::from_errno(errno, where));
  if (!S_ISREG(st.st_mode)) return fail(AppError(fmt::format("{} is not a regular file", path.string())));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return OpenedFile{fd, static_cast<uint64_t>(st.st_size)};
}

}  // namespace

fs::path rotated_log_path(const fs::path& path, uint32_t n) {
  fs::path p = path;
  p += "." + std::to_string(n);
  return p;
}

LogFileSink::LogFileSink(fs::path path, uint64_t max_bytes, uint32_t keep, int fd, uint64_t size)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep), fd_(fd), size_(size) {}

LogFileSink::~LogFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<LogFileSink>> LogFileSink::open(const fs::path& path, uint64_t max_bytes,
                                                       uint32_t keep) {
  const fs::path dir = path.parent_path();
  if (dir.empty() || !path.has_filename()) return AppError("log path has no parent directory");
  QH_TRY_STATUS(create_private_dirs(dir).context(fmt::format("could not create {}", dir.string())));
  if (::chmod(dir.c_str(), 0700) != 0) {
    return AppError::from_errno(errno, fmt::format("could not set the mode of {}", dir.string()));
  }
  QH_TRY_ASSIGN(opened, open_log_file(path));
  return std::unique_ptr<LogFileSink>(new LogFileSink(path, max_bytes, keep, opened.fd, opened.size));
}

Status LogFileSink::rotate() {
  ::close(fd_);
  fd_ = -1;
  // Files beyond the number kept, also those left by a run that kept more.
  for (uint32_t n = kMaxLogKeep; n >= keep_ && n >= 1; --n) ::unlink(rotated_log_path(path_, n).c_str());
  for (uint32_t n = keep_ - 1; n >= 2; --n) {
    ::rename(rotated_log_path(path_, n - 1).c_str(), rotated_log_path(path_, n).c_str());
  }
  if (keep_ >= 2) {
    ::rename(path_.c_str(), rotated_log_path(path_, 1).c_str());
  } else {
    ::unlink(path_.c_str());
  }
  QH_TRY_ASSIGN(opened, open_log_file(path_));
  fd_ = opened.fd;
  size_ = opened.size;
  return ok_status();
}

Status LogFileSink::write(std::string_view record) {
  std::lock_guard<std::mutex> lock(mu_);
  if (disabled_) return ok_status();
  const auto disable = [&](AppError e) -> Status {
    disabled_ = true;
    return e;
  };
  if (size_ > 0 && size_ + record.size() > max_bytes_) {
    Status rotated = rotate();
    if (!rotated.ok()) return disable(std::move(rotated).error());
  }
  std::string_view rest = record;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return disable(AppError::from_errno(errno, fmt::format("could not write {}", path_.string())));
    }
    rest.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return ok_status();
}

}  // namespace qh
