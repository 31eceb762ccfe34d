#pragma once
// The task log: one row per task in dot.sqlite3 in the data home, with a
// full-text mirror of each row's words when SQLite offers FTS5.
//
// The mirror row of a task-log row has the same rowid as the row. Every
// write of this program keeps that so, which lets a search walk rows by
// rowid; a mirror another program wrote is still searched correctly, by id.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/sqlite_db.h"

namespace qh {

struct TaskLogRow {
  std::string id;
  int64_t ts = 0;  // Unix seconds
  std::string project;
  std::string agent;
  std::string task;
  std::string result;
  std::string links;
  std::string worktree;
  bool pinned = false;

  bool operator==(const TaskLogRow&) const = default;
};

struct TaskLogStore {
  SqliteDb db;
  bool fts = false;  // the full-text mirror exists and is kept
  std::filesystem::path path;
};

// The result of a row while its task runs.
inline constexpr std::string_view kTaskRunningResult = "running";

// How many rows a search prints at most.
inline constexpr size_t kTaskSearchLimit = 20;
// How many rows the recent list holds.
inline constexpr size_t kTaskRecentLimit = 5;

// <data home>/dot.sqlite3
std::filesystem::path dot_db_path(const std::filesystem::path& data_home);
// Opens (creating when needed) the task log of the data home; a missing data
// home is created 0700. "could not open task log {}" when SQLite cannot open
// the file; SQLite's own error when its tables cannot be made (a file that
// is not a database is left as it is).
Result<TaskLogStore> dot_db_open_in(const std::filesystem::path& data_home);

// Makes the full-text statement of every later open fail, as on a SQLite
// built without FTS5. For tests of the plain-text search.
void task_log_deny_full_text_for_tests(bool deny);

// Inserts the row, or replaces every column of the row with its id, and
// refreshes its mirror row, in one write transaction.
Status task_log_upsert(TaskLogStore& store, const TaskLogRow& row);
// Rows older than this many days are folded into their project's summary.
inline constexpr int64_t kTaskFoldDays = 30;
// Folds each project's unpinned rows older than kTaskFoldDays before
// `now_secs` into its pinned "folded:{project}" row, whose task text counts
// them with the earlier folds (and how many of them failed). Each project is
// counted, deleted and summed up in one write transaction.
Status dot_fold_old_tasks(TaskLogStore& store, int64_t now_secs);
Result<std::optional<TaskLogRow>> task_log_get(TaskLogStore& store, std::string_view id);
// Finishes the row of `id` with `result` at `ts` when it still says
// "running", in one write transaction, so that a row its task finished
// meanwhile is kept. Whether it did.
Result<bool> task_log_finish_running(TaskLogStore& store, std::string_view id, std::string_view result, int64_t ts);
// The display lines of the five newest rows of one project, or of all.
Result<std::vector<std::string>> task_log_recent(TaskLogStore& store, const std::optional<std::filesystem::path>& project);
// Project texts, most recently used first.
Result<std::vector<std::string>> task_log_projects_by_recency(TaskLogStore& store);

// The words of a search: the query split at white space, double quotes
// removed, empty words dropped.
std::vector<std::string> task_search_words(const std::vector<std::string>& query);
// Rows whose words hold every word (in any order through the mirror; in the
// given order, ASCII case ignored, without it), newest first, at most
// `limit`. No words give no rows.
Result<std::vector<TaskLogRow>> task_log_search(TaskLogStore& store, const std::vector<std::string>& words,
                                                size_t limit = kTaskSearchLimit);

// "2026-03-05 shop · codex · fix the cart total → done · branch b", cut at
// 240 bytes.
std::string task_log_row_line(const TaskLogRow& row);
// The last component of a project path when it is a plain name, else the
// whole path.
std::string task_project_name(std::string_view project);

}  // namespace qh
