#include "handoff/ledger_export.h"

#include <fmt/format.h>
#include <cerrno>

#include "core/files.h"
#include "core/text.h"
#include "handoff/kept_files.h"
#include "platform/platform.h"

namespace qh {

namespace {

// The refusal of an export whose target's name it may not take, naming
// the target as typed: this workspace's live ledger ("onto itself"), any
// other file the program keeps (another workspace's ledger or lock, any
// other file in a workspace's `.quillhart`, anything in the data home or its
// own path); a link, a folder, a file the user may not write and anything
// that is not a regular file with a single name as the system or the
// ledger's own check tells them.
AppError export_refusal(const ExportTargetRefused& refused, const LedgerExportTarget& target) {
  const std::string creating = fmt::format("could not create export {}", target.typed);
  switch (refused.why) {
    case ExportRefusal::kKeptFile: break;
    case ExportRefusal::kLink: return AppError::from_errno(ELOOP, creating);
    case ExportRefusal::kFolder: return AppError::from_errno(EISDIR, creating);
    case ExportRefusal::kNotWritable: return AppError::from_errno(refused.os_error, creating);
    case ExportRefusal::kNotRegular:
    case ExportRefusal::kSecondName: return AppError(kLedgerFileRefused).context(creating);
  }
  const KeptFile& kept = *refused.kept;
  if (kept.kind == KeptFileKind::kLiveLedger && kept_file_in(kept, ledger_path(target.cwd).parent_path())) {
    return AppError(
        fmt::format("cannot export the ledger onto itself: {} is the workspace's live ledger", target.typed));
  }
  return AppError(fmt::format("cannot export the ledger onto {}: it is {}", target.typed,
                              kept_file_description(kept, target.data_home)));
}

}  // namespace

Result<LedgerExportTarget> open_ledger_export_target(const std::string& typed, const std::filesystem::path& cwd,
                                                     const std::filesystem::path& data_home, const EnvLookup& env) {
  auto opened = open_export_target(
      typed, ExportOpening{.kind = ExportKind::kLedger, .data_home = data_home, .base = cwd, .env = env});
  if (!opened.ok()) return std::move(opened).error().context(fmt::format("could not create export {}", typed));
  LedgerExportTarget target{.at = std::move(opened).value(), .typed = typed, .cwd = cwd, .data_home = data_home};
  if (auto s = platform::full_sync_fd(target.at.dir.get()); !s.ok()) {
    return std::move(s).error().context(
        fmt::format("could not persist ledger directory {}", display_path(target.at.path.parent_path())));
  }
  // Judged before anything is made in the folder: a refused export leaves
  // no trace there.
  if (auto refused = judge_export_target(target.at, data_home)) return export_refusal(*refused, target);
  return target;
}

Status export_ledger_entries(const std::vector<LedgerEntry>& entries, const LedgerExportTarget& target) {
  auto created = AtomicFile::open(target.at.path, export_write_options(target.at));
  if (!created.ok()) return std::move(created).error().context(fmt::format("could not create export {}", target.typed));
  AtomicFile file = std::move(created).value();
  for (const auto& e : entries) {
    QH_TRY_ASSIGN(line, ledger_entry_to_json_line(e));
    if (auto s = file.write(line + "\n"); !s.ok()) {
      return std::move(s).error().context(fmt::format("could not write export {}", target.typed));
    }
  }
  // Judged again as the name is taken: whatever came to stand there since
  // is refused rather than replaced.
  if (auto refused = judge_export_target(target.at, target.data_home)) return export_refusal(*refused, target);
  if (auto s = file.commit(); !s.ok()) {
    return std::move(s).error().context(fmt::format("could not write export {}", target.typed));
  }
  return ok_status();
}

}  // namespace qh
