#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/env.h"
#include "core/fd_io.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// Whether a write is flushed to stable storage before it counts as done.
enum class Durability { Buffered, Flushed };

// Creates a new 0600 file and writes the bytes, flushing them to stable
// storage first when asked.
Status write_new_private_file(const fs::path& path, std::string_view bytes, Durability durability) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return AppError::from_errno(errno);
  QH_TRY_STATUS(write_all(fd.get(), bytes));
  if (::chmod(path.c_str(), 0600) != 0) return AppError::from_errno(errno);
  if (durability == Durability::Flushed) QH_TRY_STATUS(platform::full_sync_fd(fd.get()));
  if (fd.close() != 0) return AppError::from_errno(errno);
  return ok_status();
}

fs::path temporary_path_for(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension(uuid_v4() + ".tmp");
  return tmp;
}

// `what` names the file in failure messages; empty for a plain "file".
Status write_atomically(const fs::path& target, std::string_view bytes, Durability durability, std::string_view what) {
  // "dir/name/" names the same file as "dir/name".
  fs::path path = target;
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  if (!path.has_relative_path()) return AppError("path has no parent");
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    Status made = create_private_dirs(parent);
    // The caller learns which parent could not be made and why, in the
    // system's words; the component in the way is a detail of the walk.
    if (!made.ok()) return AppError::from_errno(made.error().os_error(), fmt::format("create {}", parent.string()));
  }
  const fs::path tmp = temporary_path_for(path);
  Status written = write_new_private_file(tmp, bytes, durability);
  if (!written.ok()) {
    // Leave nothing behind, so a retry starts from a clean directory.
    ::unlink(tmp.c_str());
    return std::move(written).error().context(
        fmt::format("could not write temporary {} {}", what.empty() ? "file" : what, tmp.string()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return AppError::from_errno(
        err, fmt::format("could not install {}{}{}", what, what.empty() ? "" : " ", path.string()));
  }
  if (durability == Durability::Flushed) {
    QH_TRY_STATUS(platform::sync_directory(parent).context(
        fmt::format("could not flush {}", parent.empty() ? std::string(".") : parent.string())));
  }
  if (::chmod(path.c_str(), 0600) != 0) return AppError::from_errno(errno);
  return ok_status();
}

}  // namespace

bool path_exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status create_private_dirs(const fs::path& dir) {
  fs::path prefix;
  for (const auto& c : dir) {
    if (c.empty()) continue;
    prefix /= c;
    const auto shown = [&] { return display_path(prefix); };
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have narrowed the mode; a new directory is exactly 0700.
      if (::chmod(prefix.c_str(), 0700) != 0) {
        return AppError::from_errno(errno, fmt::format("could not set the mode of {}", shown()));
      }
      continue;
    }
    const int err = errno;
    if (err != EEXIST) return AppError::from_errno(err, fmt::format("could not create {}", shown()));
    // Something other than a directory (a link to one counts) is in the way.
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) {
      return AppError::from_errno(errno, fmt::format("could not create {}", shown()));
    }
    if (!S_ISDIR(st.st_mode)) return AppError::from_errno(ENOTDIR, fmt::format("could not create {}", shown()));
  }
  return ok_status();
}

namespace {

constexpr size_t kReplacementChunk = 256 << 10;

AppError symlink_refusal(const fs::path& p) {
  return AppError(fmt::format("refusing to write through symlink {}", display_path(p)));
}

// True when the path exists and is itself a symbolic link.
bool is_link_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Result<NofollowReplacement> NofollowReplacement::begin(const fs::path& target) {
  fs::path path = target;
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  if (!path.has_relative_path()) return AppError("path has no parent");
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (is_link_no_follow(parent)) return symlink_refusal(parent);
  if (Status made = create_private_dirs(parent); !made.ok()) {
    return AppError::from_errno(made.error().os_error(), fmt::format("create {}", display_path(parent)));
  }
  // Looked at again: a link may have been put in place meanwhile.
  if (is_link_no_follow(parent)) return symlink_refusal(parent);
  if (is_link_no_follow(path)) return symlink_refusal(path);
  const fs::path tmp = temporary_path_for(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return AppError::from_errno(errno, fmt::format("could not write temporary file {}", display_path(tmp)));
  }
  NofollowReplacement replacement(path, tmp, fd);
  // The umask may have narrowed the mode; the file is exactly 0600.
  if (Status mode = set_fd_mode(fd, 0600); !mode.ok()) return replacement.abandon(std::move(mode).error());
  return replacement;
}

NofollowReplacement::NofollowReplacement(NofollowReplacement&& other) noexcept
    : target_(std::move(other.target_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::exchange(other.fd_, -1)),
      done_(std::exchange(other.done_, true)),
      pending_(std::move(other.pending_)) {}

NofollowReplacement::~NofollowReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlink(tmp_.c_str());
}

AppError NofollowReplacement::abandon(AppError error) {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  ::unlink(tmp_.c_str());
  done_ = true;
  return std::move(error).context(fmt::format("could not write temporary file {}", display_path(tmp_)));
}

Status NofollowReplacement::flush_pending() {
  if (pending_.empty()) return ok_status();
  if (Status written = write_all(fd_, pending_); !written.ok()) return abandon(std::move(written).error());
  pending_.clear();
  return ok_status();
}

Status NofollowReplacement::append(std::string_view bytes) {
  if (done_) return AppError("the replacement is finished");
  pending_.append(bytes);
  if (pending_.size() >= kReplacementChunk) return flush_pending();
  return ok_status();
}

Status NofollowReplacement::commit() {
  if (done_) return AppError("the replacement is finished");
  QH_TRY_STATUS(flush_pending());
  if (Status synced = platform::full_sync_fd(fd_); !synced.ok()) return abandon(std::move(synced).error());
  if (::close(std::exchange(fd_, -1)) != 0) return abandon(AppError::from_errno(errno));
  done_ = true;
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp_.c_str());
    return AppError::from_errno(err, fmt::format("could not install {}", display_path(target_)));
  }
  if (::chmod(target_.c_str(), 0600) != 0) return AppError::from_errno(errno);
  const fs::path parent = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
  return platform::sync_directory(parent).context(fmt::format("could not flush {}", display_path(parent)));
}

Status write_file_atomic_nofollow(const fs::path& path, std::string_view bytes) {
  QH_TRY_ASSIGN(replacement, NofollowReplacement::begin(path));
  QH_TRY_STATUS(replacement.append(bytes));
  return replacement.commit();
}

Status state_dir_ensure_private(const fs::path& dir, bool allow_link_to_dir) {
  const std::string shown = display_path(dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (Status made = create_private_dirs(dir); !made.ok()) {
      return AppError::from_errno(made.error().os_error(), fmt::format("could not create {}", shown));
    }
  } else if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (!allow_link_to_dir || ::stat(dir.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      return AppError(fmt::format("{} is a symlink; Quillhart state directories must be real directories", shown));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return AppError(fmt::format("{} is not a directory", shown));
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return AppError::from_errno(errno, fmt::format("could not make {} private", shown));
  }
  return ok_status();
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
  return write_new_private_file(path, bytes, Durability::Buffered);
}

Status write_private_file_durable(const fs::path& path, std::string_view bytes) {
  return write_new_private_file(path, bytes, Durability::Flushed);
}

Status write_file_atomically(const fs::path& path, std::string_view bytes) {
  return write_atomically(path, bytes, Durability::Buffered, {});
}

Status write_file_atomically(const fs::path& path, std::string_view bytes, std::string_view what) {
  return write_atomically(path, bytes, Durability::Buffered, what);
}

Status write_file_atomically_durable(const fs::path& path, std::string_view bytes) {
  return write_atomically(path, bytes, Durability::Flushed, {});
}

Result<std::string> read_file_limited(const fs::path& path, size_t max_bytes, FinalLink final_link) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (final_link == FinalLink::Refuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return AppError::from_errno(errno, fmt::format("could not open {}", path.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return AppError::from_errno(errno, fmt::format("could not read {}", path.string()));
  }
  if (!S_ISREG(st.st_mode)) return AppError(fmt::format("{} is not a regular file", path.string()));
  const auto too_large = [&] {
    return AppError(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  // One byte past the limit tells a file that grew since fstat.
  const size_t want = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  auto read = read_up_to(fd.get(), want);
  if (!read.ok()) return std::move(read).error().context(fmt::format("could not read {}", path.string()));
  if (read->size() > max_bytes) return too_large();
  return std::move(read).value();
}

fs::path expand_tilde(const char* env_name, fs::path default_path) {
  auto value = env_raw(env_name);
  if (!value) return default_path;
  return expand_tilde_path(fs::path(*value));
}

}  // namespace qh
