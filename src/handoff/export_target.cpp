#include "handoff/export_target.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "logging/logging.h"

namespace qh {

Result<ExportTarget> open_export_target(const std::filesystem::path& path) {
  ExportTarget target;
  target.path = path;
  target.name = path.filename().string();
  const std::filesystem::path parent = path.parent_path();
  target.dir = UniqueFd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target.dir.valid()) return AppError::from_errno(errno);
  return target;
}

AtomicWriteOptions export_write_options(const ExportTarget& target) {
  AtomicWriteOptions options = AtomicWriteOptions::bare();
  options.durable = true;
  options.hidden_temporary = true;
  options.dir_fd = target.dir.get();
  return options;
}

std::optional<ExportTargetRefused> judge_export_target(const ExportTarget& target,
                                                       const std::filesystem::path& data_home) {
  if (auto kept = kept_file_at(target.dir.get(), target.name, data_home)) {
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
  if (st.st_nlink == 1) return std::nullopt;
  if (auto kept = kept_file_linked(st, data_home)) {
    return ExportTargetRefused{.why = ExportRefusal::kKeptFile, .kept = std::move(kept)};
  }
  return ExportTargetRefused{.why = ExportRefusal::kSecondName};
}

}  // namespace qh
