#include "handoff/export_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/folder_walk.h"
#include "logging/logging.h"

namespace qh {

Result<ExportTarget> open_export_target(const std::filesystem::path& path, ExportKind kind) {
  ExportTarget target;
  target.path = path;
  target.name = path.filename().string();
  target.rules.ledger_archives_replaceable = kind == ExportKind::kLedger;
  auto dir = open_folder_walked(AT_FDCWD, path.parent_path(), [&](std::string_view name, const struct stat& reached) {
    note_workspace_folder(target.rules.workspace_folders, name, reached);
  });
  if (!dir.ok()) return std::move(dir).error();
  target.dir = std::move(dir).value();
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

// Whether the user may write the file at the target's name, as opening it
// for writing would decide (the effective ids). A file that cannot be asked
// about is left for the write to report.
bool user_may_write(const ExportTarget& target) {
  if (::faccessat(target.dir.get(), target.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return true;
  const int err = errno;
  if (err == EACCES || err == EPERM) return false;
  log_record(LogLevel::Debug,
             fmt::format("export target's permissions not looked at: {}", AppError::from_errno(err).message()));
  return true;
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
  if (!user_may_write(target)) return ExportTargetRefused{.why = ExportRefusal::kNotWritable};
  if (st.st_nlink > 1) return ExportTargetRefused{.why = ExportRefusal::kSecondName};
  return std::nullopt;
}

}  // namespace qh
