#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/fd_io.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace qh {

Status write_new_private_file(const fs::path& path, std::string_view bytes, NewFileOptions options) {
  if (options.remove_existing && ::unlink(path.c_str()) != 0 && errno != ENOENT) return AppError::from_errno(errno);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return AppError::from_errno(errno);
  // The umask may have narrowed the mode; the file is exactly 0600.
  QH_TRY_STATUS(set_fd_mode(fd.get(), 0600));
  QH_TRY_STATUS(write_all(fd.get(), bytes));
  if (options.durable) QH_TRY_STATUS(platform::full_sync_fd(fd.get()));
  if (fd.close() != 0) return AppError::from_errno(errno);
  return ok_status();
}

Status move_file(const fs::path& from, const fs::path& to, bool replace) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) return AppError::from_errno(errno);
    return {};
  }
  // A hard link is made only where no name stands yet; the old name then goes.
  if (::link(from.c_str(), to.c_str()) != 0) return AppError::from_errno(errno);
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return AppError::from_errno(err);
  }
  return {};
}

bool path_exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<fs::path> existing_directory(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return AppError::from_errno(ec.value(), fmt::format("could not resolve {}", display_path(dir)));
  if (!fs::is_directory(canonical, ec)) return AppError(fmt::format("{} is not a directory", display_path(dir)));
  return canonical;
}

namespace {

enum class NewDirMode { Private, Public };

// Makes `dir` and its missing ancestors, each new one private (exactly 0700)
// or public (what the umask leaves of 0777).
Status create_dirs(const fs::path& dir, NewDirMode mode) {
  fs::path prefix;
  for (const auto& c : dir) {
    if (c.empty()) continue;
    prefix /= c;
    const auto shown = [&] { return display_path(prefix); };
    if (::mkdir(prefix.c_str(), mode == NewDirMode::Private ? 0700 : 0777) == 0) {
      // The umask may have narrowed the mode; a new private directory is exactly 0700.
      if (mode == NewDirMode::Private && ::chmod(prefix.c_str(), 0700) != 0) {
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

}  // namespace

Status create_private_dirs(const fs::path& dir) { return create_dirs(dir, NewDirMode::Private); }

Status create_public_dirs(const fs::path& dir) { return create_dirs(dir, NewDirMode::Public); }

Status create_new_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return AppError::from_errno(errno);
  // The umask may have narrowed the mode; the directory is exactly 0700, or
  // it is not left standing.
  if (::chmod(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Nothing more can be done about a directory that will not go; the
    // failure that led here is what the caller hears about.
    ::rmdir(dir.c_str());
    return AppError::from_errno(err);
  }
  return ok_status();
}

namespace {

constexpr size_t kAtomicWriteChunk = 256 << 10;

AppError symlink_refusal(const fs::path& p) {
  return AppError(fmt::format("refusing to write through symlink {}", display_path(p)));
}

// True when the path exists and is itself a symbolic link.
bool is_link_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// `error` with `message` (where "{}" stands for `path`) as its context, or
// alone when the message is empty.
AppError in_context(AppError error, const std::string& message, const fs::path& path) {
  if (message.empty()) return error;
  return std::move(error).context(fmt::format(fmt::runtime(message), display_path(path)));
}

fs::path temporary_path_for(const fs::path& target, bool hidden) {
  if (hidden) return target.parent_path() / fmt::format(".{}.tmp", uuid_v4());
  fs::path tmp = target;
  tmp.replace_extension(uuid_v4() + ".tmp");
  return tmp;
}

fs::path directory_of(const fs::path& target) {
  return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

// Where the *at calls of an atomic write start, and what they are given for
// a path: its name in the open directory, or the path itself.
int at_dir(const AtomicWriteOptions& options) { return options.dir_fd < 0 ? AT_FDCWD : options.dir_fd; }

fs::path at_name(const AtomicWriteOptions& options, const fs::path& path) {
  return options.dir_fd < 0 ? path : path.filename();
}

}  // namespace

AtomicWriteOptions AtomicWriteOptions::named(std::string_view what) {
  AtomicWriteOptions options;
  options.create_failure = fmt::format("could not write temporary {} {{}}", what);
  options.write_failure = options.create_failure;
  options.install_failure = fmt::format("could not install {} {{}}", what);
  return options;
}

AtomicWriteOptions AtomicWriteOptions::bare() {
  AtomicWriteOptions options;
  options.create_failure.clear();
  options.write_failure.clear();
  options.install_failure.clear();
  options.flush_failure.clear();
  return options;
}

Result<AtomicFile> AtomicFile::open(const fs::path& target, AtomicWriteOptions options) {
  // "dir/name/" names the same file as "dir/name".
  fs::path path = target;
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  if (!path.has_relative_path()) return AppError("path has no parent");
  const fs::path parent = directory_of(path);
  const bool opened_dir = options.dir_fd >= 0;
  if (!opened_dir && options.refuse_links && is_link_no_follow(parent)) return symlink_refusal(parent);
  if (!opened_dir && options.create_parents) {
    // The caller learns which parent could not be made and why, in the
    // system's words; the component in the way is a detail of the walk.
    if (Status made = create_private_dirs(parent); !made.ok()) {
      return AppError::from_errno(made.error().os_error(), fmt::format("create {}", display_path(parent)));
    }
  }
  if (!opened_dir && options.refuse_links) {
    // Looked at again: a link may have been put in place meanwhile.
    if (is_link_no_follow(parent)) return symlink_refusal(parent);
    if (is_link_no_follow(path)) return symlink_refusal(path);
  }
  const fs::path tmp = temporary_path_for(path, options.hidden_temporary);
  const fs::path tmp_name = at_name(options, tmp);
  // Registered before the file exists, so that a signal that ends the process
  // never leaves it; the name is a new random one, nobody else's.
  platform::RemoveOnTermination removal = platform::RemoveOnTermination::arm(at_dir(options), tmp_name.native());
  const int fd =
      ::openat(at_dir(options), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return in_context(AppError::from_errno(errno), options.create_failure, tmp);
  AtomicFile file(path, tmp, fd, std::move(options), std::move(removal));
  // The umask may have narrowed the mode; the file gets exactly the one asked for.
  if (Status mode = set_fd_mode(fd, static_cast<mode_t>(file.options_.mode)); !mode.ok()) {
    return file.abandon(std::move(mode).error(), file.options_.create_failure);
  }
  return file;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::exchange(other.fd_, -1)),
      done_(std::exchange(other.done_, true)),
      options_(std::move(other.options_)),
      pending_(std::move(other.pending_)),
      removal_(std::move(other.removal_)) {}

AtomicFile::~AtomicFile() {
  if (!done_) discard();
}

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  // Nothing more can be done about a temporary file that will not go; the
  // failure that led here is what the caller hears about.
  ::unlinkat(at_dir(options_), at_name(options_, tmp_).c_str(), 0);
  removal_.forget();
  done_ = true;
}

AppError AtomicFile::abandon(AppError error, const std::string& message) {
  discard();
  return in_context(std::move(error), message, tmp_);
}

Status AtomicFile::flush_pending() {
  if (pending_.empty()) return ok_status();
  if (Status written = write_all(fd_, pending_); !written.ok()) {
    return abandon(std::move(written).error(), options_.write_failure);
  }
  pending_.clear();
  return ok_status();
}

Status AtomicFile::write(std::string_view bytes) {
  if (done_) return AppError("the atomic write is finished");
  if (pending_.size() + bytes.size() < kAtomicWriteChunk) {
    pending_.append(bytes);
    return ok_status();
  }
  // A large piece goes straight to the file rather than through a copy.
  QH_TRY_STATUS(flush_pending());
  if (Status written = write_all(fd_, bytes); !written.ok()) {
    return abandon(std::move(written).error(), options_.write_failure);
  }
  return ok_status();
}

Status AtomicFile::commit() {
  if (done_) return AppError("the atomic write is finished");
  QH_TRY_STATUS(flush_pending());
  if (options_.durable) {
    if (Status synced = platform::full_sync_fd(fd_); !synced.ok()) {
      return abandon(std::move(synced).error(), options_.write_failure);
    }
  }
  if (::close(std::exchange(fd_, -1)) != 0) return abandon(AppError::from_errno(errno), options_.write_failure);
  if (::renameat(at_dir(options_), at_name(options_, tmp_).c_str(), at_dir(options_),
                 at_name(options_, target_).c_str()) != 0) {
    AppError failed = AppError::from_errno(errno);
    discard();
    return in_context(std::move(failed), options_.install_failure, target_);
  }
  removal_.forget();
  done_ = true;
  if (!options_.durable || !options_.flush_directory) return ok_status();
  const fs::path parent = directory_of(target_);
  Status synced = options_.dir_fd < 0 ? platform::sync_directory(parent) : platform::full_sync_fd(options_.dir_fd);
  if (!synced.ok()) {
    return in_context(std::move(synced).error(), options_.flush_failure, parent);
  }
  return ok_status();
}

Status write_file_atomically(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
  QH_TRY_ASSIGN(file, AtomicFile::open(path, options));
  QH_TRY_STATUS(file.write(bytes));
  return file.commit();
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

Result<UniqueFd> open_private_file(const fs::path& path, const PrivateFileOptions& options) {
  const int flags = (options.read_write ? O_RDWR : O_WRONLY) | O_CREAT | (options.new_only ? O_EXCL : 0) |
                    (options.append ? O_APPEND : 0) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(options.dir_fd < 0 ? ::open(path.c_str(), flags, 0600)
                                 : ::openat(options.dir_fd, path.filename().c_str(), flags, 0600));
  if (!fd.valid()) return AppError::from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return AppError::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return AppError(fmt::format(fmt::runtime(options.not_regular), path.string()));
  if (!options.hard_linked.empty() && st.st_nlink != 1) {
    return AppError(options.hard_linked).with_payload(PrivateFileRefused{});
  }
  if (options.check) {
    if (Status checked = options.check(fd.get()); !checked.ok()) {
      return std::move(checked).error().with_payload(PrivateFileRefused{});
    }
  }
  // Every check has passed. The umask may have narrowed the mode, and a file
  // that was there may be more open: either way it ends exactly 0600.
  QH_TRY_STATUS(set_fd_mode(fd.get(), 0600));
  // Opened without blocking only for the checks: reads and writes wait as usual.
  const int now = ::fcntl(fd.get(), F_GETFL);
  if (now >= 0) ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK);
  return fd;
}

AppError private_file_failure(AppError error, std::string context) {
  if (error.payload<PrivateFileRefused>() != nullptr) return error;
  return std::move(error).context(std::move(context));
}

Result<AppendFile> open_private_append(const fs::path& path, int dir_fd) {
  const std::string where = fmt::format("could not open {}", path.string());
  auto opened = open_private_file(path, {.append = true, .dir_fd = dir_fd});
  if (!opened.ok()) {
    if (opened.error().os_error() == 0) return std::move(opened).error();
    struct stat st {};
    const int looked = dir_fd < 0 ? ::lstat(path.c_str(), &st)
                                  : ::fstatat(dir_fd, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW);
    // A write-only open of a FIFO without a reader fails at once, as the
    // link does: both are told for what they are.
    if (looked == 0 && S_ISLNK(st.st_mode)) {
      return AppError(fmt::format("{} is a symbolic link, not a regular file", path.string()));
    }
    if (looked == 0 && !S_ISREG(st.st_mode)) return AppError(fmt::format("{} is not a regular file", path.string()));
    return std::move(opened).error().context(where);
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return AppError::from_errno(errno, where);
  return AppendFile{std::move(opened).value(), static_cast<uint64_t>(st.st_size)};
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

Result<int> open_directory_below(const fs::path& root, const fs::path& rel) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return AppError::from_errno(errno);
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return AppError::from_errno(errno);
    dir = std::move(next);
  }
  return dir.release();
}

namespace {

bool files_vanished(int err) { return err == ENOENT; }

// Empties the open directory `fd` (taken over) of everything below it.
Status empty_directory_fd(UniqueFd fd) {
  QH_TRY_ASSIGN(names, directory_names(fd.get()));
  for (const auto& name : names) QH_TRY_STATUS(remove_entry_tree(fd.get(), name));
  return ok_status();
}

}  // namespace

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Result<std::vector<std::string>> directory_names(int dir_fd) {
  const int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return AppError::from_errno(errno);
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(list_fd);
    return AppError::from_errno(err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(listing);
    if (ent == nullptr) break;
    const std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(listing);
  if (err != 0) return AppError::from_errno(err);
  return names;
}

Status remove_entry_tree(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return files_vanished(errno) ? ok_status() : Status(AppError::from_errno(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      if (files_vanished(errno)) return ok_status();
      // Swapped for something else since it was examined: unlinked below.
      if (errno != ELOOP && errno != ENOTDIR) return AppError::from_errno(errno);
    } else {
      QH_TRY_STATUS(empty_directory_fd(std::move(sub)));
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && !files_vanished(errno)) {
        return AppError::from_errno(errno);
      }
      return ok_status();
    }
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && !files_vanished(errno)) return AppError::from_errno(errno);
  return ok_status();
}

Status remove_path_tree(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return files_vanished(errno) ? ok_status() : Status(AppError::from_errno(errno));
  return remove_entry_tree(dir.get(), path.filename().string());
}

fs::path expand_tilde(const char* env_name, fs::path default_path) {
  auto value = env_raw(env_name);
  if (!value) return default_path;
  return expand_tilde_path(fs::path(*value));
}

}  // namespace qh
