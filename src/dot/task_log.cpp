/*
 * Keeps the task log in one SQLite file per data home: a task_log table of rows keyed by id and,
 * when SQLite has FTS5, a full-text mirror whose rows are meant to sit at the same rowid as their
 * task-log rows. Opening creates the schema, tests for FTS5 and, on a log's first open with a
 * mirror, records whether the mirror's rowids can be trusted; every write then goes through one
 * upsert that rewrites the row and its mirror row inside a write transaction. Searches pick a path
 * from that state: LIKE without a mirror, rowid lookups through a trusted mirror, or matching by
 * id otherwise. Old unpinned rows are folded per project into one pinned summary row, and rows are
 * turned into display lines.
 */
#include "dot/task_log.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "logging/log_macros.h"
#include "store/statement.h"
#include "store/transaction.h"

namespace qh {

namespace {

// The id primary key is what the upsert's ON CONFLICT(id) relies on; the (project, ts) index
// serves the per-project reads and the fold's project-and-age filters.
constexpr std::string_view kTaskLogSchema =
    "CREATE TABLE IF NOT EXISTS task_log (id TEXT PRIMARY KEY, ts INTEGER NOT NULL, project TEXT NOT NULL, "
    "agent TEXT NOT NULL, task TEXT NOT NULL, result TEXT NOT NULL, links TEXT NOT NULL DEFAULT '', "
    "worktree TEXT NOT NULL DEFAULT '', pinned INTEGER NOT NULL DEFAULT 0, count INTEGER NOT NULL DEFAULT 1);"
    "CREATE INDEX IF NOT EXISTS task_log_project_ts ON task_log(project, ts);";
// The newest rows of all projects, and the walk of a search, read this.
constexpr std::string_view kTaskLogTimeIndex = "CREATE INDEX IF NOT EXISTS task_log_ts ON task_log(ts);";
// id is UNINDEXED, so only `text` is matched; on a SQLite without FTS5 this statement fails, and
// open takes that to mean the log has no mirror.
constexpr std::string_view kTaskLogFullText =
    "CREATE VIRTUAL TABLE IF NOT EXISTS task_log_fts USING fts5(id UNINDEXED, text);";
// The highest mirror rowid at the last write of this program that left
// every mirror row at the rowid of its task-log row. A mirror whose highest
// rowid differs has had rows written by another program since.
constexpr std::string_view kTaskLogMirrorState =
    "CREATE TABLE IF NOT EXISTS task_log_mirror (last_rowid INTEGER NOT NULL);";

// The order of these columns fixes the indices task_log_read_row reads; every whole-row query here
// starts with it.
constexpr std::string_view kRowBase = "SELECT id, ts, project, agent, task, result, links, worktree, pinned FROM task_log";

// A query for whole rows: the row columns, then `rest` (its WHERE and ORDER
// BY). Built by appending to a named string, never by `+` on a temporary,
// whose inlined move GCC 12 misreads as writing past the string (-Warray-bounds).
std::string row_query(std::string_view rest) {
  std::string sql(kRowBase);
  sql += rest;
  return sql;
}

// Set only through task_log_deny_full_text_for_tests; when true, open acts as if FTS5 were
// missing.
std::atomic<bool> g_task_log_deny_full_text{false};

// Reads the nine kRowBase columns starting at column `first`; any nonzero pinned value counts as
// pinned.
TaskLogRow task_log_read_row(const Statement& s, int first = 0) {
  TaskLogRow row;
  row.id = s.column_text(first + 0);
  row.ts = s.column_int64(first + 1);
  row.project = s.column_text(first + 2);
  row.agent = s.column_text(first + 3);
  row.task = s.column_text(first + 4);
  row.result = s.column_text(first + 5);
  row.links = s.column_text(first + 6);
  row.worktree = s.column_text(first + 7);
  row.pinned = s.column_int64(first + 8) != 0;
  return row;
}

// Only project, agent, task and result are searchable; links and worktree are left out, the same
// four fields the LIKE search joins when there is no mirror.
std::string task_log_mirror_text(const TaskLogRow& row) {
  return fmt::format("{} {} {} {}", row.project, row.agent, row.task, row.result);
}

// The first column of the first row, or 0 when the query yields no row.
Result<int64_t> task_log_single_int(sqlite3* db, std::string_view sql) {
  QH_TRY_ASSIGN(s, Statement::prepare(db, sql));
  QH_TRY_ASSIGN(has, s.step());
  return has ? s.column_int64(0) : 0;
}

// The FTS5 content table's id column holds the mirror rowids; COALESCE makes an empty mirror count
// as 0.
Result<int64_t> task_log_mirror_max(sqlite3* db) {
  return task_log_single_int(db, "SELECT COALESCE(MAX(id), 0) FROM task_log_fts_content");
}

// Whether the mirror's rowids are known to name the rows of their ids.
Result<bool> task_log_mirror_trusted(sqlite3* db) {
  // Trusted only when the recorded value equals the current highest mirror rowid: recorded 12 with
  // a foreign insert at 13 gives 12 != 13, so untrusted. A recorded -1 never equals a maximum,
  // which is at least 0.
  QH_TRY_ASSIGN(s, Statement::prepare(db, "SELECT last_rowid FROM task_log_mirror LIMIT 1"));
  QH_TRY_ASSIGN(has, s.step());
  if (!has) return false;
  const int64_t recorded = s.column_int64(0);
  QH_TRY_ASSIGN(max, task_log_mirror_max(db));
  return recorded == max;
}

// The state table keeps a single row, replaced by delete-then-insert inside the caller's
// transaction.
Status task_log_record_mirror(sqlite3* db, int64_t last_rowid) {
  QH_TRY_STATUS(sqlite_exec(db, "DELETE FROM task_log_mirror"));
  QH_TRY_ASSIGN(s, Statement::prepare(db, "INSERT INTO task_log_mirror(last_rowid) VALUES(?1)"));
  QH_TRY_STATUS(s.bind(last_rowid));
  return s.run();
}

// First open of a log with a mirror: looks once at every mirror row to learn
// whether its rowids already name their rows.
Status task_log_prepare_mirror_state(sqlite3* db) {
  QH_TRY_STATUS(sqlite_exec(db, kTaskLogMirrorState));
  // Checked first without a write lock, so every later open returns here cheaply.
  QH_TRY_ASSIGN(recorded, task_log_single_int(db, "SELECT COUNT(*) FROM task_log_mirror"));
  if (recorded > 0) return ok_status();
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(db));
  // Checked again under the write lock, because another process may have recorded the state
  // between the first count and the lock.
  QH_TRY_ASSIGN(again, task_log_single_int(db, "SELECT COUNT(*) FROM task_log_mirror"));
  if (again > 0) return ok_status();
  // Any mirror row without a task-log row at its rowid, or with a different id there (IS NOT also
  // covers the NULL from the left join), makes the whole mirror untrusted.
  QH_TRY_ASSIGN(misplaced,
                task_log_single_int(db, "SELECT EXISTS(SELECT 1 FROM task_log_fts f LEFT JOIN task_log t "
                                        "ON t.rowid = f.rowid WHERE t.id IS NOT f.id)"));
  QH_TRY_ASSIGN(max, task_log_mirror_max(db));
  if (misplaced != 0) QH_LOG_DEBUG("the task log's mirror was written elsewhere; searches match it by id");
  // -1 marks the mirror untrusted for good, since the upsert only rewrites this record while the
  // mirror is trusted.
  QH_TRY_STATUS(task_log_record_mirror(db, misplaced != 0 ? -1 : max));
  return tx.commit();
}

// `bind` sets the statement's parameters; every result row is read from column 0 on.
Result<std::vector<TaskLogRow>> task_log_rows(sqlite3* db, std::string_view sql,
                                              const std::function<Status(Statement&)>& bind) {
  QH_TRY_ASSIGN(s, Statement::prepare(db, sql));
  QH_TRY_STATUS(bind(s));
  std::vector<TaskLogRow> rows;
  while (true) {
    QH_TRY_ASSIGN(has, s.step());
    if (!has) break;
    rows.push_back(task_log_read_row(s));
  }
  return rows;
}

// Each word becomes a quoted FTS5 string and adjacent strings must all match: ["fix", "build"]
// gives "fix" "build". task_search_words has stripped double quotes, so no word can end its quotes
// early.
std::string task_search_expression(const std::vector<std::string>& words) {
  std::string expr;
  for (const auto& w : words) {
    if (!expr.empty()) expr += ' ';
    expr += '"';
    expr += w;
    expr += '"';
  }
  return expr;
}

// The search as stated for any mirror: rows whose id a matching mirror row
// names.
Result<std::vector<TaskLogRow>> task_search_by_id(sqlite3* db, const std::string& expr, size_t limit) {
  // Matching by id through the IN subquery stays right whatever rowids the mirror rows sit at;
  // rowid breaks ties between rows of the same ts.
  return task_log_rows(
      db,
      row_query(" WHERE id IN (SELECT id FROM task_log_fts WHERE task_log_fts MATCH ?1) "
                "ORDER BY ts DESC, rowid DESC LIMIT ?2"),
      [&](Statement& s) { return s.bind(expr, static_cast<int64_t>(limit)); });
}

Result<std::vector<TaskLogRow>> task_search_plain(sqlite3* db, const std::vector<std::string>& words, size_t limit) {
  // Words are joined in their given order, so ["fix", "build"] gives %fix%build% and rows must
  // hold them in that order, unlike the FTS match.
  std::string pattern = "%";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) pattern += '%';
    pattern += words[i];
  }
  pattern += '%';
  return task_log_rows(db,
                       row_query(" WHERE (project || ' ' || agent || ' ' || task || ' ' || result) LIKE ?1 "
                                 "ORDER BY ts DESC, rowid DESC LIMIT ?2"),
                       [&](Statement& s) { return s.bind(pattern, static_cast<int64_t>(limit)); });
}

// Rowids as bits; the mirror's matches are marked into it by SQLite itself,
// one statement for all of them.
struct TaskLogRowidBits {
  // Rowid r lives in bit r % 64 of word r / 64: rowid 130 is bit 2 of word 2. Negative rowids are
  // never set and never found.
  std::vector<uint64_t> words;
  bool has(int64_t rowid) const {
    const auto r = static_cast<uint64_t>(rowid);
    return rowid >= 0 && r / 64 < words.size() && ((words[r / 64] >> (r % 64)) & 1) != 0;
  }
  void set(int64_t rowid) {
    if (rowid < 0) return;
    const auto r = static_cast<uint64_t>(rowid);
    if (r / 64 >= words.size()) words.resize(r / 64 + 1);
    words[r / 64] |= uint64_t{1} << (r % 64);
  }
};

// The SQL function's user data is the bitmap; it returns NULL because only its side effect on each
// matching row matters.
void task_log_mark_rowid(sqlite3_context* ctx, int, sqlite3_value** argv) {
  static_cast<TaskLogRowidBits*>(sqlite3_user_data(ctx))->set(sqlite3_value_int64(argv[0]));
  sqlite3_result_null(ctx);
}

Result<TaskLogRowidBits> task_search_mark(sqlite3* db, const std::string& expr, int64_t highest) {
  TaskLogRowidBits bits;
  // Sized from the highest task-log rowid; set still grows the vector for a mirror rowid beyond
  // it.
  bits.words.reserve(static_cast<size_t>(std::max<int64_t>(highest, 0)) / 64 + 1);
  constexpr const char* kMark = "qh_task_log_mark";
  // SQLITE_DIRECTONLY lets the function be called only from top-level SQL, not from triggers or
  // views of the schema, while it points at a local bitmap.
  if (sqlite3_create_function_v2(db, kMark, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, &bits, task_log_mark_rowid, nullptr,
                                 nullptr, nullptr) != SQLITE_OK) {
    return sqlite_error(db);
  }
  // Run in a lambda so the function is unregistered below whether or not the statement fails;
  // after return its user data would name a destroyed bitmap.
  Status marked = [&]() -> Status {
    QH_TRY_ASSIGN(s, Statement::prepare(db, "SELECT count(qh_task_log_mark(rowid)) FROM task_log_fts "
                                            "WHERE task_log_fts MATCH ?1"));
    QH_TRY_STATUS(s.bind(expr));
    return s.run();
  }();
  // Null callbacks remove the function from the connection.
  sqlite3_create_function_v2(db, kMark, 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
  QH_TRY_STATUS(marked);
  return bits;
}

// The newest matching rowids, by walking the rows newest first: cheap when
// many rows match.
Result<std::vector<int64_t>> task_search_walk(sqlite3* db, const TaskLogRowidBits& matches, size_t limit) {
  // INDEXED BY makes SQLite read the ts index newest first with no sort step; the loop stops once
  // `limit` matches are found, so the walk ends early when matches are dense.
  QH_TRY_ASSIGN(s, Statement::prepare(db, "SELECT rowid FROM task_log INDEXED BY task_log_ts ORDER BY ts DESC, rowid DESC"));
  std::vector<int64_t> found;
  while (found.size() < limit) {
    QH_TRY_ASSIGN(has, s.step());
    if (!has) break;
    const int64_t rowid = s.column_int64(0);
    if (matches.has(rowid)) found.push_back(rowid);
  }
  return found;
}

// The newest of the matching rowids by reading each match's time: cheap
// when few rows match.
Result<std::vector<int64_t>> task_search_sort(sqlite3* db, const std::vector<int64_t>& matches, size_t limit) {
  // A matching rowid with no task-log row is dropped; (ts, rowid) pairs in descending order give
  // the same order as ORDER BY ts DESC, rowid DESC: (9,r2), (9,r1), (5,r3) for limit 2 keeps r2
  // and r1.
  QH_TRY_ASSIGN(s, Statement::prepare(db, "SELECT ts FROM task_log WHERE rowid=?1"));
  std::vector<std::pair<int64_t, int64_t>> timed;  // (ts, rowid)
  timed.reserve(matches.size());
  for (int64_t rowid : matches) {
    QH_TRY_STATUS(s.reset());
    QH_TRY_STATUS(s.bind(rowid));
    QH_TRY_ASSIGN(has, s.step());
    if (has) timed.emplace_back(s.column_int64(0), rowid);
  }
  const size_t keep = std::min(limit, timed.size());
  std::partial_sort(timed.begin(), timed.begin() + static_cast<std::ptrdiff_t>(keep), timed.end(),
                    [](const auto& a, const auto& b) { return a > b; });
  std::vector<int64_t> found;
  for (size_t i = 0; i < keep; ++i) found.push_back(timed[i].second);
  return found;
}

// Up to this many matches are read one by one and sorted by time (about a
// microsecond each); past it, the rows are walked newest first against a
// bitmap of all matches, at most rows * 20 / this many steps.
constexpr size_t kTaskSearchSortMax = 2000;

// The search through a mirror whose rowids name their rows. Nothing when a
// row turns out not to be the one its mirror row names.
Result<std::optional<std::vector<TaskLogRow>>> task_search_by_rowid(sqlite3* db, const std::string& expr,
                                                                    size_t limit) {
  std::vector<int64_t> matches;
  {
    // Reading one past kTaskSearchSortMax tells whether there are more matches than the sort path
    // handles, without reading them all.
    QH_TRY_ASSIGN(s, Statement::prepare(db, "SELECT rowid FROM task_log_fts WHERE task_log_fts MATCH ?1 LIMIT ?2"));
    QH_TRY_STATUS(s.bind(expr, static_cast<int64_t>(kTaskSearchSortMax + 1)));
    while (true) {
      QH_TRY_ASSIGN(has, s.step());
      if (!has) break;
      matches.push_back(s.column_int64(0));
    }
  }
  std::vector<TaskLogRow> rows;
  // No match or a zero limit is a real empty answer, not the nothing that sends the caller to the
  // id search.
  if (matches.empty() || limit == 0) return std::optional<std::vector<TaskLogRow>>(std::move(rows));
  std::vector<int64_t> chosen;
  if (matches.size() <= kTaskSearchSortMax) {
    QH_TRY_ASSIGN(sorted, task_search_sort(db, matches, limit));
    chosen = std::move(sorted);
  } else {
    // The highest task-log rowid only sizes the bitmap up front.
    QH_TRY_ASSIGN(highest, task_log_single_int(db, "SELECT COALESCE(MAX(rowid), 0) FROM task_log"));
    QH_TRY_ASSIGN(bits, task_search_mark(db, expr, highest));
    QH_TRY_ASSIGN(walked, task_search_walk(db, bits, limit));
    chosen = std::move(walked);
  }

  // Each chosen rowid is checked before its row is kept: the task-log row and the mirror row at
  // that rowid must both exist and carry the same id in column 0.
  QH_TRY_ASSIGN(row_stmt, Statement::prepare(db, row_query(" WHERE rowid=?1")));
  QH_TRY_ASSIGN(mirror_stmt, Statement::prepare(db, "SELECT id FROM task_log_fts WHERE rowid=?1"));
  for (int64_t rowid : chosen) {
    QH_TRY_STATUS(row_stmt.reset());
    QH_TRY_STATUS(row_stmt.bind(rowid));
    QH_TRY_ASSIGN(has_row, row_stmt.step());
    QH_TRY_STATUS(mirror_stmt.reset());
    QH_TRY_STATUS(mirror_stmt.bind(rowid));
    QH_TRY_ASSIGN(has_mirror, mirror_stmt.step());
    if (!has_row || !has_mirror || mirror_stmt.column_text_view(0) != row_stmt.column_text_view(0)) {
      QH_LOG_DEBUG("task log mirror row {} does not name its row; searching by id", rowid);
      // One mismatch drops the rows gathered so far; the caller then runs the search by id.
      return std::optional<std::vector<TaskLogRow>>();
    }
    rows.push_back(task_log_read_row(row_stmt));
  }
  return std::optional<std::vector<TaskLogRow>>(std::move(rows));
}

}  // namespace

std::filesystem::path dot_db_path(const std::filesystem::path& data_home) { return data_home / "dot.sqlite3"; }

void task_log_deny_full_text_for_tests(bool deny) { g_task_log_deny_full_text = deny; }

Result<TaskLogStore> dot_db_open_in(const std::filesystem::path& data_home) {
  // The data home is created first, since SQLite can create the file but not its directories.
  QH_TRY_STATUS(create_private_dirs(data_home));
  TaskLogStore store;
  store.path = dot_db_path(data_home);
  auto db = sqlite_open_or_create(store.path);
  if (!db.ok()) return std::move(db).error().context(fmt::format("could not open task log {}", display_path(store.path)));
  store.db = std::move(db).value();
  sqlite3* raw = store.db.get();
  QH_TRY_STATUS(sqlite_exec(raw, kTaskLogSchema));
  QH_TRY_STATUS(sqlite_exec(raw, kTaskLogTimeIndex));
  // The seam fails the statement as a SQLite without FTS5 does.
  Status full_text = g_task_log_deny_full_text.load() ? Status(AppError("no such module: fts5"))
                                                      : sqlite_exec(raw, kTaskLogFullText);
  // This flag decides for the store's lifetime whether upserts keep a mirror and which search path
  // runs.
  store.fts = full_text.ok();
  if (!store.fts) {
    QH_LOG_DEBUG("task log {} has no full-text mirror: {}", display_path(store.path), full_text.error().to_string());
  } else {
    // Mirror state is only prepared when the mirror exists; failing here fails the open.
    QH_TRY_STATUS(task_log_prepare_mirror_state(raw));
  }
  return store;
}

namespace {

// The upsert's statements, inside a write transaction the caller holds.
Status task_log_upsert_in_transaction(TaskLogStore& store, const TaskLogRow& row) {
  sqlite3* db = store.db.get();
  {
    // Every column but count is replaced on conflict, so an upsert of an existing id keeps that
    // row and its rowid.
    QH_TRY_ASSIGN(s, Statement::prepare(
                         db,
                         "INSERT INTO task_log(id,ts,project,agent,task,result,links,worktree,pinned) "
                         "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9) ON CONFLICT(id) DO UPDATE SET ts=excluded.ts, "
                         "project=excluded.project, agent=excluded.agent, task=excluded.task, "
                         "result=excluded.result, links=excluded.links, worktree=excluded.worktree, "
                         "pinned=excluded.pinned"));
    QH_TRY_STATUS(s.bind(row.id, row.ts, row.project, row.agent, row.task, row.result, row.links, row.worktree,
                         row.pinned ? 1 : 0));
    QH_TRY_STATUS(s.run());
  }
  if (store.fts) {
    QH_TRY_ASSIGN(trusted, task_log_mirror_trusted(db));
    int64_t rowid = 0;
    {
      // The rowid of the row just written, new or existing, is where its mirror row must go.
      QH_TRY_ASSIGN(s, Statement::prepare(db, "SELECT rowid FROM task_log WHERE id=?1"));
      QH_TRY_STATUS(s.bind(row.id));
      QH_TRY_ASSIGN(has, s.step());
      // The row was just written in this transaction, so not finding it is reported as an error.
      if (!has) return AppError(std::string(kStoreNoRows));
      rowid = s.column_int64(0);
    }
    if (!trusted) {
      // Another program's mirror row of this id may sit at any rowid.
      QH_TRY_ASSIGN(s, Statement::prepare(db, "DELETE FROM task_log_fts WHERE id=?1"));
      QH_TRY_STATUS(s.bind(row.id));
      QH_TRY_STATUS(s.run());
    }
    {
      // Clears whatever mirror row occupies this rowid, whether an earlier version of this row or
      // a row of another id, before inserting.
      QH_TRY_ASSIGN(s, Statement::prepare(db, "DELETE FROM task_log_fts WHERE rowid=?1"));
      QH_TRY_STATUS(s.bind(rowid));
      QH_TRY_STATUS(s.run());
    }
    {
      QH_TRY_ASSIGN(s, Statement::prepare(db, "INSERT INTO task_log_fts(rowid,id,text) VALUES(?1,?2,?3)"));
      QH_TRY_STATUS(s.bind(rowid, row.id, task_log_mirror_text(row)));
      QH_TRY_STATUS(s.run());
    }
    // Recording the new highest rowid keeps this program's own write from looking foreign:
    // recorded 10, a new row at rowid 11, and 11 is recorded.
    if (trusted) {
      QH_TRY_ASSIGN(max, task_log_mirror_max(db));
      QH_TRY_STATUS(task_log_record_mirror(db, max));
    }
  }
  return ok_status();
}

// Summary rows carry this prefix; the fold queries skip them so a summary is never folded into
// itself.
constexpr std::string_view kFoldedIdPrefix = "folded:";

// The first two runs of ASCII digits of a folded row's task text: the
// earlier count and the earlier failed count; a missing run or one too large
// for a signed 64-bit number counts as 0.
std::pair<int64_t, int64_t> task_log_folded_counts(std::string_view task) {
  // Reads back the numbers written by the summary text: "120 earlier tasks (7 failed) older than
  // ..." gives (120, 7).
  int64_t found[2] = {0, 0};
  size_t n = 0;
  size_t i = 0;
  while (n < 2 && i < task.size()) {
    if (task[i] < '0' || task[i] > '9') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < task.size() && task[end] >= '0' && task[end] <= '9') ++end;
    found[n++] = parse_i64_decimal(task.substr(i, end - i)).value_or(0);
    i = end;
  }
  return {found[0], found[1]};
}

// Folds one project's old rows into its summary row, counting and deleting
// under one write transaction so that two folds at once never count a row
// twice and a failure part way loses nothing.
Status task_log_fold_project(TaskLogStore& store, const std::string& project, int64_t cutoff) {
  sqlite3* db = store.db.get();
  const std::string folded_like = std::string(kFoldedIdPrefix) + "%";
  // The immediate transaction takes the write lock before counting, so no other writer can change
  // the rows between the count and the delete.
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(db));
  int64_t count = 0;
  int64_t failed = 0;
  int64_t newest = 0;
  {
    // Failed rows are those whose result starts with "failed"; the cutoff is strict, so a row at
    // exactly the cutoff stays.
    QH_TRY_ASSIGN(s, Statement::prepare(db,
                                        "SELECT COUNT(*), SUM(CASE WHEN result LIKE 'failed%' THEN 1 ELSE 0 END), "
                                        "MAX(ts) FROM task_log WHERE project=?1 AND ts < ?2 AND pinned=0 AND id NOT "
                                        "LIKE ?3"));
    QH_TRY_STATUS(s.bind(project, cutoff, folded_like));
    QH_TRY_ASSIGN(has, s.step());
    if (has) {
      count = s.column_int64(0);
      failed = s.column_int64(1);
      newest = s.column_int64(2);
    }
  }
  // Another fold got here first.
  if (count == 0) return ok_status();
  const std::string id = std::string(kFoldedIdPrefix) + project;
  // The existing summary is read inside the same transaction so its counts are added to this
  // fold's.
  QH_TRY_ASSIGN(earlier, task_log_get(store, id));
  const auto [earlier_count, earlier_failed] =
      earlier ? task_log_folded_counts(earlier->task) : std::pair<int64_t, int64_t>{0, 0};
  {
    QH_TRY_ASSIGN(s, Statement::prepare(db, "DELETE FROM task_log WHERE project=?1 AND ts < ?2 AND pinned=0 AND id "
                                            "NOT LIKE ?3"));
    QH_TRY_STATUS(s.bind(project, cutoff, folded_like));
    QH_TRY_STATUS(s.run());
  }
  if (store.fts) {
    // Drops every mirror row whose id no longer exists, not only this project's.
    QH_TRY_ASSIGN(s, Statement::prepare(db, "DELETE FROM task_log_fts WHERE id NOT IN (SELECT id FROM task_log)"));
    QH_TRY_STATUS(s.run());
  }
  TaskLogRow row;
  row.id = id;
  row.project = project;
  row.agent = "various";
  row.task = fmt::format("{} earlier tasks ({} failed) older than {} days", count + earlier_count,
                         failed + earlier_failed, kTaskFoldDays);
  row.result = "folded";
  // The summary takes the newest folded row's time; pinning it keeps later folds from counting it.
  row.ts = newest;
  row.pinned = true;
  // Written inside the fold's transaction, so the delete and the new summary commit together or
  // not at all.
  QH_TRY_STATUS(task_log_upsert_in_transaction(store, row));
  return tx.commit();
}

}  // namespace

Status task_log_upsert(TaskLogStore& store, const TaskLogRow& row) {
  // The public upsert holds its own write transaction, so the row and its mirror row change
  // together.
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(store.db.get()));
  QH_TRY_STATUS(task_log_upsert_in_transaction(store, row));
  return tx.commit();
}

Status dot_fold_old_tasks(TaskLogStore& store, int64_t now_secs) {
  // Rows with ts below this, kTaskFoldDays whole days before now_secs, are folded.
  const int64_t cutoff = now_secs - kTaskFoldDays * 86400;
  std::vector<std::string> projects;
  {
    // Only projects with something to fold; each is folded in its own transaction, so a failure
    // stops the remaining projects while earlier folds stay committed.
    QH_TRY_ASSIGN(s, Statement::prepare(store.db.get(), "SELECT project FROM task_log WHERE ts < ?1 AND "
                                                        "pinned=0 AND id NOT LIKE ?2 GROUP BY project"));
    QH_TRY_STATUS(s.bind(cutoff, std::string(kFoldedIdPrefix) + "%"));
    while (true) {
      QH_TRY_ASSIGN(has, s.step());
      if (!has) break;
      projects.push_back(s.column_text(0));
    }
  }
  for (const std::string& project : projects) QH_TRY_STATUS(task_log_fold_project(store, project, cutoff));
  return ok_status();
}

// id is the primary key, so at most one row matches.
Result<std::optional<TaskLogRow>> task_log_get(TaskLogStore& store, std::string_view id) {
  QH_TRY_ASSIGN(rows, task_log_rows(store.db.get(), row_query(" WHERE id=?1"),
                                    [&](Statement& s) { return s.bind(id); }));
  if (rows.empty()) return std::optional<TaskLogRow>();
  return std::optional<TaskLogRow>(std::move(rows.front()));
}

// Checking and writing under one write transaction means two finishers of the same row cannot both
// succeed; false for a missing row or one no longer running.
Result<bool> task_log_finish_running(TaskLogStore& store, std::string_view id, std::string_view result, int64_t ts) {
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(store.db.get()));
  QH_TRY_ASSIGN(row, task_log_get(store, id));
  if (!row || row->result != kTaskRunningResult) return false;
  row->result = std::string(result);
  row->ts = ts;
  QH_TRY_STATUS(task_log_upsert_in_transaction(store, *row));
  QH_TRY_STATUS(tx.commit());
  return true;
}

Result<std::vector<std::string>> task_log_recent(TaskLogStore& store,
                                                 const std::optional<std::filesystem::path>& project) {
  // The project path is matched as lossy UTF-8 text, the form this query expects it to be stored
  // in.
  const auto limit = static_cast<int64_t>(kTaskRecentLimit);
  Result<std::vector<TaskLogRow>> rows =
      project ? task_log_rows(store.db.get(),
                              row_query(" WHERE project=?1 ORDER BY ts DESC, rowid DESC LIMIT ?2"),
                              [&](Statement& s) { return s.bind(utf8_lossy(project->native()), limit); })
              : task_log_rows(store.db.get(), row_query(" ORDER BY ts DESC, rowid DESC LIMIT ?1"),
                              [&](Statement& s) { return s.bind(limit); });
  if (!rows.ok()) return std::move(rows).error();
  std::vector<std::string> lines;
  for (const auto& row : *rows) lines.push_back(task_log_row_line(row));
  return lines;
}

Result<std::vector<std::string>> task_log_projects_by_recency(TaskLogStore& store) {
  // Projects ordered by their newest row, most recent first.
  QH_TRY_ASSIGN(s, Statement::prepare(store.db.get(),
                                      "SELECT project, MAX(ts) FROM task_log GROUP BY project ORDER BY 2 DESC"));
  std::vector<std::string> projects;
  while (true) {
    QH_TRY_ASSIGN(has, s.step());
    if (!has) break;
    projects.push_back(s.column_text(0));
  }
  return projects;
}

// Arguments are joined and split again on ASCII whitespace, and double quotes removed: ["a \"b\"",
// "c"] gives ["a", "b", "c"]; words that were only quotes drop out.
std::vector<std::string> task_search_words(const std::vector<std::string>& query) {
  std::string joined;
  for (const auto& q : query) {
    if (!joined.empty()) joined += ' ';
    joined += q;
  }
  std::vector<std::string> words;
  for (std::string_view piece : split_ascii_whitespace(joined)) {
    std::string word = replace_all(piece, "\"", "");
    if (!word.empty()) words.push_back(std::move(word));
  }
  return words;
}

Result<std::vector<TaskLogRow>> task_log_search(TaskLogStore& store, const std::vector<std::string>& words,
                                                size_t limit) {
  // No words means no results, not every row.
  if (words.empty()) return std::vector<TaskLogRow>();
  sqlite3* db = store.db.get();
  if (!store.fts) return task_search_plain(db, words, limit);
  const std::string expr = task_search_expression(words);
  QH_TRY_ASSIGN(trusted, task_log_mirror_trusted(db));
  // The rowid path is tried only on a trusted mirror; when its check fails, the id search answers
  // instead.
  if (trusted) {
    QH_TRY_ASSIGN(rows, task_search_by_rowid(db, expr, limit));
    if (rows) return std::move(*rows);
  }
  return task_search_by_id(db, expr, limit);
}

// The last path component, skipping empty ones and "." after the first: "/a/proj/" and "/a/proj/."
// both give "proj", while "/a/..", "." and "/" come back whole.
std::string task_project_name(std::string_view project) {
  std::string_view last;
  bool dot_dot = false;
  size_t i = 0;
  while (i < project.size()) {
    size_t j = project.find('/', i);
    if (j == std::string_view::npos) j = project.size();
    const std::string_view part = project.substr(i, j - i);
    // "." after the first component is no component at all.
    if (!part.empty() && !(part == "." && i > 0)) {
      last = part;
      dot_dot = part == ".." || part == ".";
    }
    i = j + 1;
  }
  if (last.empty() || dot_dot) return std::string(project);
  return utf8_lossy(last);
}

std::string task_log_row_line(const TaskLogRow& row) {
  // Date, project name, agent, task and result with UTF-8 separators between them; links are
  // appended only when present, and the whole line is cut to 240 with a marker.
  std::string line = fmt::format("{} {} \xC2\xB7 {} \xC2\xB7 {} \xE2\x86\x92 {}", utc_date_text(row.ts),
                                 task_project_name(row.project), row.agent, row.task, row.result);
  if (!row.links.empty()) line += fmt::format(" \xC2\xB7 {}", row.links);
  return truncate_with_marker(line, 240);
}

}  // namespace qh
