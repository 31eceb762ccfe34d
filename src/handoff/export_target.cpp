#include "handoff/export_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/files.h"
#include "core/folder_walk.h"
#include "core/unique_fd.h"
#include "logging/logging.h"

namespace qh {

namespace {

// Adds to `rules` what a walk to the target's folder from the working
// directory as $PWD names it notes, when $PWD is absolute and names the
// folder the relative `path` starts from: a working directory entered
// through a link (`cd ws/.quillhart`) is judged by the path that entered
// it too.
void note_walk_from_pwd(KeptFileRules& rules, const std::filesystem::path& path, const ExportOpening& opening) {
  const std::optional<std::string> named_pwd = opening.env ? opening.env("PWD") : std::nullopt;
  if (!named_pwd) return;
  const std::filesystem::path pwd(*named_pwd);
  if (!pwd.is_absolute()) return;
  struct stat named {};
  struct stat base {};
  const std::filesystem::path from = opening.base.empty() ? std::filesystem::path(".") : opening.base;
  if (::stat(pwd.c_str(), &named) != 0 || ::stat(from.c_str(), &base) != 0) {
    log_record(LogLevel::Debug,
               fmt::format("$PWD not compared with the working directory: {}", AppError::from_errno(errno).message()));
    return;
  }
  if (!same_file(named, base)) return;
  KeptFileRules noted;
  KeptFolderWalk walk(noted, opening.data_home);
  auto dir = open_folder_walked(AT_FDCWD, (pwd / path).parent_path(), walk.on_step());
  if (!dir.ok()) {
    log_record(LogLevel::Debug, fmt::format("export target not walked from $PWD: {}", dir.error().to_string()));
    return;
  }
  const auto add = [](std::vector<struct stat>& to, const std::vector<struct stat>& from_pwd) {
    to.insert(to.end(), from_pwd.begin(), from_pwd.end());
  };
  add(rules.workspace_folders, noted.workspace_folders);
  add(rules.below_workspace_folders, noted.below_workspace_folders);
  add(rules.data_home_folders, noted.data_home_folders);
}

// The folder a relative path starts from, opened by a walk from the root
// along its path on disk, so that `walk` notes what that folder lies in: a
// working directory inside a workspace's `.quillhart` or inside the data
// home is judged as such, as a path that went in there would be. The
// working directory is walked by its physical path, which must still lead
// to it.
Result<UniqueFd> open_start_folder(const ExportOpening& opening, KeptFolderWalk& walk) {
  if (opening.base.is_absolute()) return open_folder_walked(AT_FDCWD, opening.base, walk.on_step());
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return AppError::from_errno(ec.value());
  QH_TRY_ASSIGN(start, open_folder_walked(AT_FDCWD, cwd, walk.on_step()));
  struct stat walked {};
  struct stat here {};
  if (::fstat(start.get(), &walked) != 0 || ::stat(".", &here) != 0) return AppError::from_errno(errno);
  // Moved or renamed since its path was read.
  if (!same_file(walked, here)) return folder_walk_change();
  if (opening.base.empty()) return start;
  return open_folder_walked(start.get(), opening.base, walk.on_step());
}

}  // namespace

Result<ExportTarget> open_export_target(const std::filesystem::path& path, const ExportOpening& opening) {
  ExportTarget target;
  target.path = path.is_absolute() || opening.base.empty() ? path : opening.base / path;
  target.name = path.filename().string();
  target.rules.ledger_archives_replaceable = opening.kind == ExportKind::kLedger;
  // One walk, from the root: a relative path's starting folder first.
  KeptFolderWalk walk(target.rules, opening.data_home);
  UniqueFd start;
  if (path.is_relative()) {
    QH_TRY_ASSIGN(from, open_start_folder(opening, walk));
    start = std::move(from);
  }
  auto dir = open_folder_walked(start.valid() ? start.get() : AT_FDCWD, path.parent_path(), walk.on_step());
  if (!dir.ok()) return std::move(dir).error();
  target.dir = std::move(dir).value();
  if (path.is_relative()) note_walk_from_pwd(target.rules, path, opening);
  return target;
}

AtomicWriteOptions export_write_options(const ExportTarget& target) {
  AtomicWriteOptions options = AtomicWriteOptions::bare();
  options.durable = true;
  options.hidden_temporary = true;
  options.dir_fd = target.dir.get();
  return options;
}

namespace {

// Why the user may not write the file at the target's name, as opening it
// for writing would decide (the effective ids): the system's error, or 0
// when the user may. A file that cannot be asked about is left for the
// write to report.
int write_refused(const ExportTarget& target) {
  if (::faccessat(target.dir.get(), target.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return 0;
  const int err = errno;
  if (err == EACCES || err == EPERM) return err;
  log_record(LogLevel::Debug,
             fmt::format("export target's permissions not looked at: {}", AppError::from_errno(err).message()));
  return 0;
}

}  // namespace

std::optional<ExportTargetRefused> judge_export_target(const ExportTarget& target,
                                                       const std::filesystem::path& data_home) {
  if (auto kept = kept_file_at(target.dir.get(), target.name, data_home, target.rules)) {
    return ExportTargetRefused{.why = ExportRefusal::kKeptFile, .kept = std::move(kept)};
  }
  if (target.name.empty()) return ExportTargetRefused{.why = ExportRefusal::kFolder};
  struct stat st {};
  if (::fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A name that cannot be looked at cannot be written either: the write
    // tells why.
    if (errno != ENOENT) {
      log_record(LogLevel::Debug,
                 fmt::format("export target not looked at: {}", AppError::from_errno(errno).message()));
    }
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) return ExportTargetRefused{.why = ExportRefusal::kLink};
  if (S_ISDIR(st.st_mode)) return ExportTargetRefused{.why = ExportRefusal::kFolder};
  if (!S_ISREG(st.st_mode)) return ExportTargetRefused{.why = ExportRefusal::kNotRegular};
  if (st.st_nlink > 1) {
    if (auto kept = kept_file_linked(st, data_home)) {
      return ExportTargetRefused{.why = ExportRefusal::kKeptFile, .kept = std::move(kept)};
    }
  }
  if (const int err = write_refused(target))
    return ExportTargetRefused{.why = ExportRefusal::kNotWritable, .os_error = err};
  if (st.st_nlink > 1) return ExportTargetRefused{.why = ExportRefusal::kSecondName};
  return std::nullopt;
}

}  // namespace qh
