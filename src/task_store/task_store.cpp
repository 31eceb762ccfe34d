/*
 * Opens the task store through the private-store helper and applies every schema batch on each
 * open. task_store_open is the preparing step: it runs the schema, adds the import bookkeeping
 * tables and possibly imports the desktop application's older store. It then drops its connection
 * and returns the canonical directory for callers to open their own.
 */
#include "task_store/task_store.h"

#include <sqlite3.h>

#include <system_error>

#include "core/env.h"
#include "store/private_store.h"
#include "store/statement.h"
#include "task_store/legacy_import.h"
#include "task_store/task_store_schema.h"

namespace qh {

namespace fs = std::filesystem;

fs::path task_store_dir(const fs::path& data_home) { return data_home / "tasks"; }

Result<TaskStore> task_store_open_at(const fs::path& dir) {
  PrivateStoreOptions options;
  options.dir = dir;
  options.file_name = "tasks.sqlite3";
  options.not_directory_message = "Task storage must be a real directory";
  options.not_private_file_message = "Task database must be a regular file";
  options.foreign_keys = true;
  QH_TRY_ASSIGN(store, open_private_store(options));
  // Batches run in kTaskStoreSchemaBatches order, with referenced tables first.
  for (std::string_view batch : kTaskStoreSchemaBatches) {
    // A failing batch closes the connection as `store` goes out of scope.
    QH_TRY_STATUS(sqlite_exec(store.db.get(), batch));
  }
  return TaskStore{std::move(store.db), std::move(store.dir)};
}

Result<fs::path> task_store_open(const fs::path& data_home) {
  fs::path dir = task_store_dir(data_home);
  QH_TRY_ASSIGN(store, task_store_open_at(dir));
  std::error_code ec;
  // The import compares the older store against this canonical path, and it is also what the
  // function returns.
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return AppError(ec.message());
  // The bookkeeping tables must exist before the import reads workflow_imports and writes
  // workflow_artifacts.
  QH_TRY_STATUS(sqlite_exec(store.get(), kTaskStoreImportBookkeeping));
  // Only the default data home inherits the desktop application's older
  // store; an explicit QUILLHART_HOME (even an empty one) never does.
  if (!env_raw("QUILLHART_HOME").has_value()) {
    QH_TRY_STATUS(task_store_import_legacy(store.get(), canonical, legacy_task_store_dir()));
  }
  return canonical;
}

Result<LockFile> acquire_automation_runner_lock(const fs::path& dir) {
  return try_lock_file(dir / "automation-runner.lock",
                       LockFileMessages{"Runner lock must be a regular file",
                                        "Another Quillhart process owns the automation runner"});
}

Status task_worktrees_create_table(sqlite3* db) { return sqlite_exec(db, kTaskWorktreesTable); }

}  // namespace qh
