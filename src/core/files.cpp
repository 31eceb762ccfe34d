#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>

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

Status write_private_file(const fs::path& path, std::string_view bytes) {
  return write_new_private_file(path, bytes, Durability::Buffered);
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
