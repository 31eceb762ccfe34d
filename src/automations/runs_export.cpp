#include "automations/runs_export.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <functional>
#include <string>

#include "automations/automation_run_json.h"
#include "automations/automation_run_store.h"
#include "core/files.h"
#include "core/text.h"
#include "handoff/kept_files.h"
#include "store/statement.h"
#include "store/transaction.h"
#include "task_store/task_store.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// The row's id names a run whose record does not decode (its own id may be
// what is broken).
constexpr std::string_view kSelectRuns =
    "SELECT record,id FROM automation_runs WHERE workspace=?1 ORDER BY created_at,rowid";
constexpr std::array<std::string_view, 4> kStoreFiles = {"tasks.sqlite3", "tasks.sqlite3-journal",
                                                        "tasks.sqlite3-wal", "tasks.sqlite3-shm"};

// Calls `each` with every run row of the workspace, in export order.
Status for_each_row(TaskStore& store, std::string_view workspace, const std::function<Status(const Statement&)>& each) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), kSelectRuns));
  QH_TRY_STATUS(stmt.bind(workspace));
  for (;;) {
    QH_TRY_ASSIGN(row, stmt.step());
    if (!row) return ok_status();
    QH_TRY_STATUS(each(stmt));
  }
}

// The refusal of a kept file, naming the task store's own files as such.
AppError kept_file_refusal(const KeptFile& kept, const RunsExportTarget& target) {
  const fs::path store_dir = task_store_dir(target.data_home);
  const bool store_file = kept.kind == KeptFileKind::kDataHome && kept_file_in(kept, store_dir) &&
                          std::find(kStoreFiles.begin(), kStoreFiles.end(), kept.name) != kStoreFiles.end();
  if (store_file) {
    return AppError(fmt::format("Refusing to export over the task store's own file {}; choose another path",
                                display_path(store_dir / kept.name)));
  }
  return AppError(fmt::format("Refusing to export over {}: it is {}; choose another path", display_path(target.at.path),
                              kept_file_description(kept, target.data_home)));
}

// The refusal of a target whose name the export may not take. A link, and
// a file the user may not write, are told as the system tells them;
// anything else that is not a regular file with a single name in one set of
// words.
AppError target_refusal(const ExportTargetRefused& refused, const RunsExportTarget& target) {
  switch (refused.why) {
    case ExportRefusal::kKeptFile: return kept_file_refusal(*refused.kept, target);
    case ExportRefusal::kLink:
      return AppError::from_errno(ELOOP, fmt::format("Could not create {}", display_path(target.at.path)));
    case ExportRefusal::kNotWritable:
      return AppError::from_errno(refused.os_error, fmt::format("Could not create {}", display_path(target.at.path)));
    case ExportRefusal::kFolder:
    case ExportRefusal::kNotRegular:
    case ExportRefusal::kSecondName: break;
  }
  return AppError(
      fmt::format("Refusing to export over {}: it is not a regular file with a single name; choose "
                  "another path",
                  display_path(target.at.path)));
}

}  // namespace

Result<RunsExportTarget> open_runs_export_target(const fs::path& target, const fs::path& data_home,
                                                 const EnvLookup& env) {
  // A relative path starts from the working directory, walked from the
  // root as `ledger export` walks its workspace's folder.
  const ExportOpening opening{.kind = ExportKind::kRuns, .data_home = data_home, .base = {}, .env = env};
  auto opened = open_export_target(target, opening);
  if (!opened.ok()) return std::move(opened).error().context(fmt::format("Could not create {}", display_path(target)));
  RunsExportTarget out{.at = std::move(opened).value(), .data_home = data_home};
  // Judged before the store is opened: where there is no data home, a
  // refused export makes none.
  if (auto refused = judge_export_target(out.at, data_home)) return target_refusal(*refused, out);
  return out;
}

Result<size_t> export_workspace_runs(TaskStore& store, std::string_view workspace, const RunsExportTarget& target) {
  // Both passes read one snapshot, so what was checked is what is written.
  QH_TRY_ASSIGN(snapshot, ReadTransaction::begin(store.get()));
  size_t count = 0;
  QH_TRY_STATUS(for_each_row(store, workspace, [&](const Statement& row) {
    ++count;
    return automation_run_check_column(row, 0, row.column_text_view(1));
  }));
  if (count == 0) return AppError("No automation runs recorded for this workspace yet");

  const std::string shown = display_path(target.at.path);
  auto opened = AtomicFile::open(target.at.path, export_write_options(target.at));
  if (!opened.ok()) return std::move(opened).error().context(fmt::format("Could not create {}", shown));
  AtomicFile file = std::move(opened).value();
  // Written record by record: one line, however long, is held at a time,
  // in one buffer reused from line to line.
  std::string line;
  QH_TRY_STATUS(for_each_row(store, workspace, [&](const Statement& row) -> Status {
    QH_TRY_ASSIGN(run, automation_run_from_column(row, 0, row.column_text_view(1)));
    line.clear();
    automation_run_to_json(run, line);
    line.push_back('\n');
    if (Status written = file.write(line); !written.ok()) {
      return std::move(written).error().context(fmt::format("Could not write {}", shown));
    }
    return ok_status();
  }));
  if (auto refused = judge_export_target(target.at, target.data_home)) return target_refusal(*refused, target);
  if (Status committed = file.commit(); !committed.ok()) {
    return std::move(committed).error().context(fmt::format("Could not write {}", shown));
  }
  return count;
}

}  // namespace qh
