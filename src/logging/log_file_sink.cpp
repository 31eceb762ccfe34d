/*
 * Appends log records to a file in a private directory and rotates it when the next record would
 * pass the size cap. open creates the directory, opens it without following a link and opens the
 * file relative to that directory's descriptor. Later rotations rename and unlink through the same
 * descriptor. write serializes callers under a mutex and rotates first when needed. After any
 * failure the sink disables itself, and later records are dropped while reporting success.
 */
#include "logging/log_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/fd_io.h"
#include "core/files.h"
#include "logging/log_env.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// Opens the log directory itself, never a symbolic link in its place, and
// sets its mode to 0700.
Result<UniqueFd> open_log_dir(const fs::path& dir) {
  // O_NOFOLLOW makes the open fail on a symbolic link. errno is saved before lstat, which only
  // picks the message and could overwrite it.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return AppError(fmt::format("{} is a symbolic link, not a directory", dir.string()));
    }
    return AppError::from_errno(err, fmt::format("could not open {}", dir.string()));
  }
  // The mode is set through the opened descriptor, so it applies to the directory that was checked
  // rather than to whatever the path names now.
  if (::fchmod(fd.get(), 0700) != 0) {
    return AppError::from_errno(errno, fmt::format("could not set the mode of {}", dir.string()));
  }
  return fd;
}

std::string rotated_name(const fs::path& path, uint32_t n) { return rotated_log_path(path, n).filename().string(); }

}  // namespace

fs::path rotated_log_path(const fs::path& path, uint32_t n) {
  fs::path p = path;
  p += fmt::format(".{}", n);
  return p;
}

LogFileSink::LogFileSink(fs::path path, uint64_t max_bytes, uint32_t keep, UniqueFd dir_fd, UniqueFd fd,
                         uint64_t size)
    : path_(std::move(path)),
      dir_fd_(std::move(dir_fd)),
      max_bytes_(max_bytes),
      keep_(keep),
      fd_(std::move(fd)),
      size_(size) {}

LogFileSink::~LogFileSink() = default;

Result<std::unique_ptr<LogFileSink>> LogFileSink::open(const fs::path& path, uint64_t max_bytes,
                                                       uint32_t keep) {
  const fs::path dir = path.parent_path();
  // A bare file name such as "quillhart.log" has an empty parent and is refused.
  if (dir.empty() || !path.has_filename()) return AppError("log path has no parent directory");
  QH_TRY_STATUS(create_private_dirs(dir));
  QH_TRY_ASSIGN(dir_fd, open_log_dir(dir));
  QH_TRY_ASSIGN(opened, open_private_append(path, dir_fd.get()));
  return std::unique_ptr<LogFileSink>(
      new LogFileSink(path, max_bytes, keep, std::move(dir_fd), std::move(opened.fd), opened.size));
}

Status LogFileSink::rotate() {
  fd_.reset();
  // Files beyond the number kept, also those left by a run that kept more.
  const int dir = dir_fd_.get();
  const std::string name = path_.filename().string();
  // Unlinks from .20 down to .keep_, and unlink results are ignored, so missing files are fine.
  // With keep_ 3 it removes .20 through .3. The n >= 1 test ends the loop before the unsigned n
  // wraps when keep_ is 1 or 0.
  for (uint32_t n = kMaxLogKeep; n >= keep_ && n >= 1; --n) ::unlinkat(dir, rotated_name(path_, n).c_str(), 0);
  // Shifts the kept files up one place, with results ignored; with keep_ 3, .1 becomes .2.
  for (uint32_t n = keep_ - 1; n >= 2; --n) {
    ::renameat(dir, rotated_name(path_, n - 1).c_str(), dir, rotated_name(path_, n).c_str());
  }
  // The live file becomes .1, so keep_ 3 leaves .1, .2 and the new file. With keep_ 1 the old file
  // is deleted instead.
  if (keep_ >= 2) {
    ::renameat(dir, name.c_str(), dir, rotated_name(path_, 1).c_str());
  } else {
    ::unlinkat(dir, name.c_str(), 0);
  }
  // A failure here leaves fd_ reset; write() then disables the sink.
  QH_TRY_ASSIGN(opened, open_private_append(path_, dir));
  fd_ = std::move(opened.fd);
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
  // The size_ > 0 test means an empty file always takes the record, so one record larger than the
  // cap never causes rotation. With a cap of 4096 and size 4000, a 200-byte record rotates first.
  if (size_ > 0 && size_ + record.size() > max_bytes_) {
    Status rotated = rotate();
    if (!rotated.ok()) return disable(std::move(rotated).error());
  }
  Status written = write_all(fd_.get(), record);
  if (!written.ok()) {
    return disable(std::move(written).error().context(fmt::format("could not write {}", path_.string())));
  }
  // Counts only bytes that were written, so the next rotation check sees the true file size.
  size_ += record.size();
  return ok_status();
}

}  // namespace qh
