#include "automations/runs_export.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string>

#include "automations/automation_run_json.h"
#include "automations/automation_run_store.h"
#include "core/fd_io.h"
#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"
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

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Status refuse_task_store_target(const fs::path& target, const fs::path& store_dir) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(target, ec), ec);
  const fs::path dir = fs::weakly_canonical(store_dir, ec);
  struct stat target_stat {};
  const bool target_exists = ::stat(target.c_str(), &target_stat) == 0;
  for (std::string_view name : kStoreFiles) {
    const fs::path store_file = dir / name;
    bool hit = !resolved.empty() && resolved == store_file;
    struct stat file_stat {};
    if (!hit && target_exists && ::stat(store_file.c_str(), &file_stat) == 0) hit = same_file(target_stat, file_stat);
    if (hit) {
      return AppError("Refusing to export over the task store's own file " + display_path(store_file) +
                      "; choose another path");
    }
  }
  return ok_status();
}

Result<size_t> export_workspace_runs(TaskStore& store, std::string_view workspace, const fs::path& target) {
  // Both passes read one snapshot, so what was checked is what is written.
  QH_TRY_ASSIGN(snapshot, ReadTransaction::begin(store.get()));
  size_t count = 0;
  QH_TRY_STATUS(for_each_row(store, workspace, [&](const Statement& row) {
    ++count;
    return automation_run_check_column(row, 0, row.column_text_view(1));
  }));
  if (count == 0) return AppError("No automation runs recorded for this workspace yet");

  // A private file like every other the program writes: never through a
  // link, emptied only once it is known to be a regular file.
  auto opened = open_private_file(target);
  if (!opened.ok()) return std::move(opened).error().context("Could not create " + display_path(target));
  UniqueFd fd = std::move(opened).value();
  while (::ftruncate(fd.get(), 0) != 0) {
    if (errno != EINTR) return AppError::from_errno(errno, "Could not create " + display_path(target));
  }
  // Written record by record: one line, however long, is held at a time,
  // in one buffer reused from line to line.
  std::string line;
  QH_TRY_STATUS(for_each_row(store, workspace, [&](const Statement& row) -> Status {
    QH_TRY_ASSIGN(run, automation_run_from_column(row, 0, row.column_text_view(1)));
    line.clear();
    automation_run_to_json(run, line);
    line.push_back('\n');
    return write_all(fd.get(), line);
  }));
  if (fd.close() != 0) return AppError::from_errno(errno, "Could not write " + display_path(target));
  return count;
}

}  // namespace qh
