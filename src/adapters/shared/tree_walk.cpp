/*
 * Walks a directory tree to a fixed depth with descriptor-relative opens. Only the root is reached
 * by its path; each deeper directory is opened by name inside its already open parent, never
 * through a link. walk_dir visits each entry before descending into it and takes its type from the
 * listing. It calls fstatat only when the listing leaves the type unknown, and keeps the
 * modification time read then on the entry. WalkErrors decides whether an unreadable directory or
 * entry ends the walk or is traced and passed over; vanished ones are passed over in both modes.
 * collect_jsonl_files uses the walk to gather dated .jsonl files, newest first.
 */
#include "adapters/shared/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unique_fd.h"
#include "logging/logging.h"
#include "platform/platform.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  // closedir also closes the descriptor that fdopendir took over.
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// ELOOP: a directory replaced by a symbolic link since it was listed; it is
// not followed, so it is gone as far as the walk is concerned.
bool vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

AppError walk_error(const fs::path& dir, int err) {
  return AppError(fmt::format("{}: {}", display_path(dir), std::generic_category().message(err)));
}

fs::file_type type_of_mode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return fs::file_type::regular;
    case S_IFDIR: return fs::file_type::directory;
    case S_IFLNK: return fs::file_type::symlink;
    case S_IFIFO: return fs::file_type::fifo;
    case S_IFSOCK: return fs::file_type::socket;
    case S_IFCHR: return fs::file_type::character;
    case S_IFBLK: return fs::file_type::block;
    default: return fs::file_type::unknown;
  }
}

// The type the directory listing gives, or `none` when it does not say.
fs::file_type type_of_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return fs::file_type::regular;
    case DT_DIR: return fs::file_type::directory;
    case DT_LNK: return fs::file_type::symlink;
    case DT_FIFO: return fs::file_type::fifo;
    case DT_SOCK: return fs::file_type::socket;
    case DT_CHR: return fs::file_type::character;
    case DT_BLK: return fs::file_type::block;
    default: return fs::file_type::none;
  }
}

int stat_no_follow(int dir_fd, const char* name, struct stat& st) {
  int rc;
  do {
    rc = ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  // Returns the errno value itself, so 0 means success and callers need not read errno afterwards.
  return rc == 0 ? 0 : errno;
}

// Opens a directory for listing: the root by its path, following a link;
// anything below by its name in the open parent, never following one.
int open_dir(int parent_fd, const fs::path& path, const char* name) {
  int fd;
  do {
    fd = parent_fd < 0 ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                       : ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // A failure comes back negated, so one int carries either a descriptor or an error; ENOENT
  // returns as -ENOENT.
  return fd < 0 ? -errno : fd;
}

Status walk_dir(int parent_fd, const fs::path& dir, const char* name, int level, int max_level, WalkErrors errors,
                const std::function<Status(const WalkEntry&)>& visit) {
  const int opened = open_dir(parent_fd, dir, name);
  if (opened < 0) {
    // In Skip mode every open failure is passed over; in Fail mode only a vanished directory is.
    if (vanished(-opened) || errors == WalkErrors::Skip) {
      log_record(LogLevel::Debug, fmt::format("session walk passes over {}: {}", display_path(dir),
                                              std::generic_category().message(-opened)));
      return ok_status();
    }
    return walk_error(dir, -opened);
  }
  UniqueFd fd(opened);
  // The descriptor stays in UniqueFd until fdopendir succeeds, so it is closed if fdopendir fails.
  DirHandle listing(::fdopendir(fd.get()));
  if (!listing) {
    const int err = errno;
    if (errors == WalkErrors::Fail) return walk_error(dir, err);
    log_record(LogLevel::Debug,
               fmt::format("session walk passes over {}: {}", display_path(dir), std::generic_category().message(err)));
    return ok_status();
  }
  const int dir_fd = fd.release();  // now owned by the listing

  for (;;) {
    // readdir returns null both at the end and on an error, and only a cleared errno tells the two
    // apart.
    errno = 0;
    const dirent* ent = ::readdir(listing.get());
    if (ent == nullptr) {
      const int err = errno;
      if (err != 0 && !vanished(err) && errors == WalkErrors::Fail) return walk_error(dir, err);
      if (err != 0) {
        log_record(LogLevel::Debug, fmt::format("session walk stops listing {}: {}", display_path(dir),
                                                std::generic_category().message(err)));
      }
      return ok_status();
    }
    const char* entry_name = ent->d_name;
    // Descending into . or .. would list the same directory or its parent again.
    if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0) continue;

    // dir_fd and entry_name point into the open listing and stay valid only during visit; the full
    // path is for callers and messages.
    WalkEntry we{dir / entry_name, type_of_dirent(ent->d_type), level, dir_fd, entry_name, std::nullopt};
    // A listing that cannot name the type gives none, and only then is the entry examined, without
    // following a link.
    if (we.type == fs::file_type::none) {
      struct stat st {};
      if (const int err = stat_no_follow(dir_fd, entry_name, st); err != 0) {
        if (!vanished(err) && errors == WalkErrors::Fail) return walk_error(we.path, err);
        log_record(LogLevel::Debug, fmt::format("session walk passes over {}: {}", display_path(we.path),
                                                std::generic_category().message(err)));
        continue;
      }
      we.type = type_of_mode(st.st_mode);
      // The time is kept so that walked_modified_time need not read the metadata a second time.
      we.known_modified = session_time_from_unix_nanos(platform::stat_modified_nanos(st));
    }
    // The entry is visited before its contents, and a failing visit status ends the whole walk.
    QH_TRY_STATUS(visit(we));
    // Levels start at 1 in the root, so with max_level 2 the walk lists the root and its
    // subdirectories and opens nothing deeper.
    if (we.type == fs::file_type::directory && level < max_level) {
      // Passing dir_fd opens the subdirectory by name relative to this one, so a link swapped in
      // for it is refused.
      QH_TRY_STATUS(walk_dir(dir_fd, we.path, entry_name, level + 1, max_level, errors, visit));
    }
  }
}

bool has_jsonl_name(const fs::path& path) {
  const std::string& name = path.native();
  // The test runs on the whole native path, which ends in the entry name; a name that is exactly
  // ".jsonl" also matches.
  return name.size() >= 6 && name.compare(name.size() - 6, 6, ".jsonl") == 0;
}

}  // namespace

Status walk_store_tree(const fs::path& root, int max_level, WalkErrors errors,
                       const std::function<Status(const WalkEntry&)>& visit) {
  // A level below 1 lists nothing, not even the root.
  if (max_level < 1) return ok_status();
  // A parent descriptor of -1 makes open_dir open the root by its path, following a link there.
  return walk_dir(-1, root, nullptr, 1, max_level, errors, visit);
}

std::optional<SessionTime> walked_modified_time(const fs::path& path) {
  struct stat st {};
  // AT_FDCWD resolves a relative path against the working directory; the last component is still
  // not followed.
  if (const int err = stat_no_follow(AT_FDCWD, path.c_str(), st); err != 0) {
    log_record(LogLevel::Debug, fmt::format("no modification time for {}: {}", display_path(path),
                                            std::generic_category().message(err)));
    return std::nullopt;
  }
  return session_time_from_unix_nanos(platform::stat_modified_nanos(st));
}

std::optional<SessionTime> walked_modified_time(const WalkEntry& entry) {
  // A time read during the walk is reused; otherwise it is read through the open parent while the
  // entry has one.
  if (entry.known_modified) return entry.known_modified;
  if (entry.dir_fd < 0 || entry.name == nullptr) return walked_modified_time(entry.path);
  struct stat st {};
  if (const int err = stat_no_follow(entry.dir_fd, entry.name, st); err != 0) {
    log_record(LogLevel::Debug, fmt::format("no modification time for {}: {}", display_path(entry.path),
                                            std::generic_category().message(err)));
    return std::nullopt;
  }
  // A name reused by an entry of another type after listing does not lend its time to the listed
  // entry.
  if (type_of_mode(st.st_mode) != entry.type) {
    log_record(LogLevel::Debug, fmt::format("{} changed its type while it was listed", display_path(entry.path)));
    return std::nullopt;
  }
  return session_time_from_unix_nanos(platform::stat_modified_nanos(st));
}

SessionTime file_modified_or_epoch(const fs::path& path) {
  std::error_code ec;
  // last_write_time follows links, unlike the walked reads.
  const auto t = fs::last_write_time(path, ec);
  if (ec) {
    log_record(LogLevel::Debug, fmt::format("no modification time for {}: {}", display_path(path), ec.message()));
    return session_time_epoch();
  }
  return session_time_from_file_time(t);
}

std::vector<CandidateFile> collect_jsonl_files(const fs::path& dir, int depth) {
  std::vector<CandidateFile> out;
  (void)walk_store_tree(dir, depth + 1, WalkErrors::Skip, [&](const WalkEntry& e) -> Status {
    if (e.type != fs::file_type::regular || !has_jsonl_name(e.path)) return ok_status();
    // Files whose time cannot be read are dropped instead of being dated at the epoch.
    if (auto m = walked_modified_time(e)) out.push_back(CandidateFile{e.path, *m});
    return ok_status();
  });
  sort_newest_first(out);
  return out;
}

void sort_newest_first(std::vector<CandidateFile>& files) {
  // stable_sort keeps files with equal times in the order the walk found them.
  std::stable_sort(files.begin(), files.end(),
                   [](const CandidateFile& a, const CandidateFile& b) { return a.modified > b.modified; });
}

bool is_jsonl_candidate(const WalkEntry& entry) {
  return entry.type == fs::file_type::regular && has_jsonl_name(entry.path);
}

}  // namespace qh
