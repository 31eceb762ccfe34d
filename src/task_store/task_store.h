#pragma once
// The task store: one SQLite database, `tasks/tasks.sqlite3` under the data
// home, shared by several processes and by the desktop application. Every
// open creates whatever part of the schema is missing; there is no schema
// version and no migration step.

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "store/lock_file.h"
#include "store/sqlite_db.h"

struct sqlite3;

namespace qh {

// A connection to tasks.sqlite3 with foreign keys on and the store busy
// timeout. Closed when dropped.
struct TaskStore {
  SqliteDb db;
  std::filesystem::path dir;  // canonical store directory
  sqlite3* get() const { return db.get(); }
};

// `tasks` in the data home.
std::filesystem::path task_store_dir(const std::filesystem::path& data_home);

// Prepares the store (schema, import bookkeeping, the one-time import of the
// desktop application's older store) and returns its canonical directory.
// Callers then open their own connection with task_store_open_at.
Result<std::filesystem::path> task_store_open(const std::filesystem::path& data_home);

// Opens a connection on a store directory, creating directory, file and
// schema as needed.
Result<TaskStore> task_store_open_at(const std::filesystem::path& dir);

// The exclusive runner lock of a store directory, taken without waiting.
Result<LockFile> acquire_automation_runner_lock(const std::filesystem::path& dir);

// Creates `task_worktrees` when missing (its writers, readers and the legacy
// import create it; an ordinary open does not).
Status task_worktrees_create_table(sqlite3* db);

}  // namespace qh
