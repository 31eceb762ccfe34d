#include "automations/runs_export.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <functional>
#include <string>

#include "automations/automation_run_json.h"
#include "automations/automation_run_store.h"
#include "core/fd_io.h"
#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"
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
  return AppError(fmt::format("Refusing to export over {}: it is {}; choose another path", display_path(target.path),
                              kept_file_description(kept, target.data_home)));
}

// The refusal of a target that is not a regular file with a single name,
// "{}" standing for the path (the opener's own refusal of a file that is
// not regular is worded by it too). A second name (a hard link) of a file
// the program keeps outside the data home (a live ledger, a file in a
// checkout) would be written through otherwise.
constexpr std::string_view kNotSingleNamed =
    "Refusing to export over {}: it is not a regular file with a single name; choose another path";

AppError not_single_named_refusal(const RunsExportTarget& target) {
  return AppError(fmt::format(fmt::runtime(kNotSingleNamed), display_path(target.path)));
}

}  // namespace

Result<RunsExportTarget> open_runs_export_target(const fs::path& target, const fs::path& data_home) {
  RunsExportTarget out;
  out.path = target;
  out.name = target.filename().string();
  out.data_home = data_home;
  const fs::path parent = target.parent_path();
  out.dir = UniqueFd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.dir.valid()) return AppError::from_errno(errno, fmt::format("Could not create {}", display_path(target)));
  if (auto kept = kept_file_at(out.dir.get(), out.name, data_home)) return kept_file_refusal(*kept, out);
  // A second name of a file of the data home is refused before the store
  // is opened (the store itself refuses a database with two names), and
  // so is any other file with a second name, or that is not a regular
  // file. A link was judged above by what it leads to; the open never
  // follows it.
  struct stat st {};
  if (::fstatat(out.dir.get(), out.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto kept = kept_file_linked(st, data_home)) return kept_file_refusal(*kept, out);
    if (!S_ISLNK(st.st_mode) && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
      return not_single_named_refusal(out);
    }
  }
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

  // A private file like every other the program writes: never through a
  // link, emptied only once it is known to be a regular file with a single
  // name. The target is judged again on the opened file, before anything
  // about it changes: a second name may have been made since it was judged.
  const auto not_a_kept_file = [&](int file) -> Status {
    struct stat st {};
    if (::fstat(file, &st) != 0) return AppError::from_errno(errno);
    if (auto kept = kept_file_linked(st, target.data_home)) return kept_file_refusal(*kept, target);
    if (st.st_nlink != 1) return not_single_named_refusal(target);
    return ok_status();
  };
  auto opened = open_private_file(
      target.path, {.dir_fd = target.dir.get(), .not_regular = std::string(kNotSingleNamed), .check = not_a_kept_file});
  if (!opened.ok()) {
    // A refusal (os error 0) is told in its own words.
    if (opened.error().os_error() == 0) return std::move(opened).error();
    return private_file_failure(std::move(opened).error(), fmt::format("Could not create {}", display_path(target.path)));
  }
  UniqueFd fd = std::move(opened).value();
  while (::ftruncate(fd.get(), 0) != 0) {
    if (errno != EINTR) return AppError::from_errno(errno, fmt::format("Could not create {}", display_path(target.path)));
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
  if (fd.close() != 0) return AppError::from_errno(errno, fmt::format("Could not write {}", display_path(target.path)));
  return count;
}

}  // namespace qh
