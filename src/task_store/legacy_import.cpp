/*
 * Imports an older task store into the task store once, without overwriting rows on either side.
 * task_store_import_legacy first locates the older database and takes the older store's runner
 * lock. It then opens the database read-only inside one read transaction and hashes its whole
 * content. If workflow_imports already holds the same fingerprint the import is done, and a
 * different fingerprint is an error. Otherwise it copies each known table row by row, skipping
 * rows already present identically, raises the GitHub back-off time, records the older store's
 * working directories, and writes the fingerprint in the same write transaction as the copies.
 */
#include "task_store/legacy_import.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "core/data_home.h"
#include "core/hash.h"
#include "core/paths.h"
#include "core/text.h"
#include "store/sqlite_db.h"
#include "store/statement.h"
#include "store/transaction.h"
#include "task_store/task_store.h"

namespace qh {

namespace {

namespace fs = std::filesystem;

// Tables an older store may hold; any other stops the import.
constexpr std::string_view kAcceptedTables[] = {
    "tasks",
    "task_revisions",
    "task_runs",
    "task_native_sessions",
    "task_worktrees",
    "automations",
    "automation_runs",
    "automation_github_polls",
    "automation_github_events",
    "conversations",
    "conversation_answers",
    "workflow_artifacts",
    "automation_run_summaries",
    "automation_github_runtime",
    "workflow_imports",
    "workflow_scheduler",
};

// Copied in this order so every referenced table comes before the tables
// that refer to it.
constexpr std::string_view kCopiedTables[] = {
    "tasks",         "task_revisions",          "task_runs",
    "task_native_sessions", "task_worktrees",   "automations",
    "automation_runs", "automation_github_polls", "automation_github_events",
    "conversations", "conversation_answers",    "workflow_artifacts",
};

// Older-store tables whose rows carry a working directory, paired with the kind that names both
// the directory prefix and the workflow_artifacts kind.
struct ArtifactSource {
  std::string_view table;
  std::string_view kind;
};
constexpr ArtifactSource kArtifactSources[] = {{"automation_runs", "automation"}, {"conversations", "conversation"}};

bool is_accepted(std::string_view name) {
  return std::find(std::begin(kAcceptedTables), std::end(kAcceptedTables), name) != std::end(kAcceptedTables);
}

// Only ASCII letters, digits and underscores pass, and an empty name fails; copy_table splices
// these names into SQL text as they stand.
bool is_plain_column_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One path component that names an entry directly inside a directory.
bool is_single_component(std::string_view id) {
  // Rejects "", ".", "..", any slash and any NUL, so appending the id to a directory names an
  // entry directly inside it and nothing above or below.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Appends the eight bytes of v, lowest first; for example 5 becomes 05 followed by seven 00 bytes.
void put_u64_le(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Type byte, then the payload; fed to the digest after its length.
std::string encode_value(const SqlValue& value) {
  std::string enc;
  // Type bytes follow the variant's alternative index: 0 null, 1 integer, 2 real, 3 text, and any
  // other index is read as a blob. Integers and the raw bits of reals take eight little-endian
  // bytes, while text and blobs follow as they are. For example the integer 5 encodes as 01 05 00
  // 00 00 00 00 00 00, nine bytes, so the digest receives the length 9 in eight bytes and then
  // these nine.
  switch (value.index()) {
    case 0: enc.push_back(0); break;
    case 1:
      enc.push_back(1);
      put_u64_le(enc, static_cast<uint64_t>(std::get<int64_t>(value)));
      break;
    case 2: {
      enc.push_back(2);
      uint64_t bits = 0;
      double d = std::get<double>(value);
      std::memcpy(&bits, &d, sizeof bits);
      put_u64_le(enc, bits);
      break;
    }
    case 3:
      enc.push_back(3);
      enc += std::get<std::string>(value);
      break;
    default:
      enc.push_back(4);
      enc += std::get<SqlBlob>(value).bytes;
      break;
  }
  return enc;
}

// Hashes every table except SQLite's own and workflow_scheduler, in name order: the table name,
// then for each row in rowid order each column's length and encoding. An unaccepted table stops
// with an error before anything is copied. It runs inside the read transaction, so the copy that
// follows sees the same content that was hashed.
Result<std::string> legacy_fingerprint(sqlite3* legacy) {
  Sha256Stream digest;
  // The literal prefix: in a LIKE pattern "_" would match any character and
  // let a table such as "sqliteX..." slip past both checks.
  QH_TRY_ASSIGN(tables, Statement::prepare(legacy,
                                           "SELECT name FROM sqlite_master WHERE type='table' "
                                           "AND substr(name, 1, 7) <> 'sqlite_' ORDER BY name"));
  while (true) {
    QH_TRY_ASSIGN(more, tables.step());
    if (!more) break;
    std::string name = tables.column_text(0);
    // workflow_scheduler is left out of the digest, so a change to it alone does not alter the
    // fingerprint.
    if (name == "workflow_scheduler") continue;
    if (!is_accepted(name)) {
      return AppError(
          fmt::format("Legacy task database contains unsupported table {}; migration stopped without losing it",
                      utf8_lossy(name)));
    }
    digest.update(name);
    QH_TRY_ASSIGN(columns, table_column_names(legacy, name));
    QH_TRY_ASSIGN(rows, Statement::prepare(legacy, fmt::format("SELECT * FROM {} ORDER BY rowid", name)));
    // The count comes from table_info and indexes the SELECT * result, whose columns come in the
    // same declaration order.
    int n = static_cast<int>(columns.size());
    while (true) {
      QH_TRY_ASSIGN(row, rows.step());
      if (!row) break;
      for (int i = 0; i < n; ++i) {
        std::string enc = encode_value(rows.column_value(i));
        std::string len;
        put_u64_le(len, enc.size());
        digest.update(len);
        digest.update(enc);
      }
    }
  }
  return digest.finish_hex();
}

// Copies the rows of one table that the task store does not already hold.
Status copy_table(sqlite3* store, sqlite3* legacy, std::string_view table) {
  // A table missing from the older store yields no columns and nothing to copy. The schema is
  // refused as unsupported when the table is missing from the store, when the store lacks an older
  // column, or when a column name is not plain.
  QH_TRY_ASSIGN(legacy_columns, table_column_names(legacy, table));
  QH_TRY_ASSIGN(store_columns, table_column_names(store, table));
  if (legacy_columns.empty()) return ok_status();
  for (const auto& name : legacy_columns) {
    bool known = std::find(store_columns.begin(), store_columns.end(), name) != store_columns.end();
    if (store_columns.empty() || !known || !is_plain_column_name(name)) {
      return AppError("Unsupported legacy schema");
    }
  }
  // Builds three SQL fragments over the same numbered parameters; for columns id and workspace
  // they read "id IS ?1 AND workspace IS ?2", "id,workspace" and "?1,?2". IS rather than = makes
  // two NULLs compare equal, so a row holding NULLs still counts as already present.
  std::string conditions, names, placeholders;
  for (size_t i = 0; i < legacy_columns.size(); ++i) {
    if (i) {
      conditions += " AND ";
      names += ",";
      placeholders += ",";
    }
    conditions += fmt::format("{} IS ?{}", legacy_columns[i], i + 1);
    names += legacy_columns[i];
    placeholders += fmt::format("?{}", i + 1);
  }
  QH_TRY_ASSIGN(exists,
                Statement::prepare(store, fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {})", table, conditions)));
  QH_TRY_ASSIGN(insert,
                Statement::prepare(store, fmt::format("INSERT INTO {}({}) VALUES({})", table, names, placeholders)));
  QH_TRY_ASSIGN(rows, Statement::prepare(legacy, fmt::format("SELECT {} FROM {}", names, table)));
  int n = static_cast<int>(legacy_columns.size());
  while (true) {
    QH_TRY_ASSIGN(row, rows.step());
    if (!row) break;
    // Both statements are reset and rebound for every row, and the same values feed the existence
    // test and the insert.
    QH_TRY_STATUS(exists.reset());
    QH_TRY_STATUS(insert.reset());
    for (int i = 0; i < n; ++i) {
      SqlValue v = rows.column_value(i);
      QH_TRY_STATUS(exists.bind_value(i + 1, v));
      QH_TRY_STATUS(insert.bind_value(i + 1, v));
    }
    QH_TRY_ASSIGN(found, exists.step());
    // An identical row is already there.
    if (found && exists.column_int64(0) != 0) continue;
    // A row that differs from a stored one with the same primary or unique key fails here on the
    // store's constraint, and copy_legacy_contents reports that as a migration conflict.
    QH_TRY_STATUS(insert.run());
  }
  return ok_status();
}

Status merge_github_runtime(sqlite3* store, sqlite3* legacy) {
  // COALESCE gives 0 when the older table has no rows. The update only ever raises the store's
  // single row (id 1) to the larger value, so the later of the two not_before times wins.
  QH_TRY_ASSIGN(read, Statement::prepare(legacy, "SELECT COALESCE(MAX(not_before),0) FROM automation_github_runtime"));
  QH_TRY_ASSIGN(row, read.step());
  int64_t not_before = row ? read.column_int64(0) : 0;
  QH_TRY_ASSIGN(write,
                Statement::prepare(store, "UPDATE automation_github_runtime SET not_before=MAX(not_before,?1) WHERE id=1"));
  QH_TRY_STATUS(write.bind(not_before));
  return write.run();
}

// Imported runs and conversations keep their working directories under the
// older store; remember which, so they can still be found there.
Status record_artifacts(sqlite3* store, sqlite3* legacy, const fs::path& legacy_root, const std::string& source) {
  QH_TRY_ASSIGN(insert,
                Statement::prepare(store, "INSERT OR IGNORE INTO workflow_artifacts(kind,id,root) VALUES(?1,?2,?3)"));
  // For each such table present in the older store, a row counts only when record's $.worktree is
  // text naming the same resolved path as <older root>/<kind>-worktrees/<id>. For kind automation
  // and id r1, that path is automation-worktrees/r1 under the older root. INSERT OR IGNORE keeps
  // any entry already recorded for the same kind and id.
  for (const auto& [table, kind] : kArtifactSources) {
    QH_TRY_ASSIGN(present, sqlite_table_exists(legacy, table));
    if (!present) continue;
    QH_TRY_ASSIGN(rows, Statement::prepare(legacy, fmt::format("SELECT id,json_extract(record,'$.worktree') FROM {}",
                                                               table)));
    fs::path worktrees = legacy_root / fmt::format("{}-worktrees", kind);
    while (true) {
      QH_TRY_ASSIGN(row, rows.step());
      if (!row) break;
      if (rows.column_kind(1) != ColumnKind::Text) continue;
      std::string id = rows.column_text(0);
      if (!is_single_component(id)) continue;
      if (!paths_same_resolved(fs::path(rows.column_text(1)), worktrees / id)) continue;
      QH_TRY_STATUS(insert.reset());
      QH_TRY_STATUS(insert.bind(kind, id, source));
      QH_TRY_STATUS(insert.run());
    }
  }
  return ok_status();
}

// Ends the snapshot read of the older store however the import ends.
struct ReadSnapshot {
  sqlite3* db;
  // Rolls back the read transaction begun right after the older database is opened, on every
  // return path of task_store_import_legacy.
  ~ReadSnapshot() { sqlite_rollback_if_open(db); }
};

// The canonical directory of the older store when there is one to import:
// nothing when it is absent or is the store itself; an error when it is a
// link, cannot be examined, or holds something other than a database file.
Result<std::optional<fs::path>> locate_legacy_store(const fs::path& store_dir, const fs::path& legacy_dir) {
  struct stat st{};
  const fs::path legacy_file = legacy_dir / "tasks.sqlite3";
  // ENOENT on the database file means there is nothing to import; any other failure is an error.
  if (::lstat(legacy_file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<fs::path>();  // nothing to import, nothing recorded
    return AppError::from_errno(errno, fmt::format("could not examine {}", display_path(legacy_file)));
  }
  // lstat is used so that a directory given as a symbolic link is refused rather than followed.
  if (::lstat(legacy_dir.c_str(), &st) != 0) {
    return AppError::from_errno(errno, fmt::format("could not examine {}", display_path(legacy_dir)));
  }
  if (S_ISLNK(st.st_mode)) {
    return AppError(fmt::format("Legacy task storage must not be a symbolic link: {}", display_path(legacy_dir)));
  }
  std::error_code ec;
  fs::path legacy_root = fs::canonical(legacy_dir, ec);
  if (ec) return AppError(ec.message()).context(fmt::format("could not resolve {}", display_path(legacy_dir)));
  // store_dir is given in canonical form too, so this catches an older-store path that resolves to
  // the store itself.
  if (legacy_root == store_dir) return std::optional<fs::path>();

  const fs::path ldb = legacy_root / "tasks.sqlite3";
  // The file is examined again under the resolved directory, and because lstat does not follow
  // links, a symbolic link there fails the regular-file test.
  if (::lstat(ldb.c_str(), &st) != 0) {
    return AppError::from_errno(errno, fmt::format("could not examine {}", display_path(ldb)));
  }
  if (!S_ISREG(st.st_mode)) {
    return AppError(fmt::format("Legacy task database must be a regular file: {}", display_path(ldb)));
  }
  return std::optional<fs::path>(std::move(legacy_root));
}

// Whether this older store was imported before, unchanged since; an error
// when it changed after its import.
Result<bool> already_imported(sqlite3* db, const std::string& source, const std::string& fingerprint,
                              const fs::path& ldb) {
  // Keyed by the older store's displayed canonical path, the same text record_artifacts stores as
  // root.
  QH_TRY_ASSIGN(known, Statement::prepare(db, "SELECT fingerprint FROM workflow_imports WHERE source=?1"));
  QH_TRY_STATUS(known.bind(source));
  QH_TRY_ASSIGN(row, known.step());
  if (!row) return false;
  if (known.column_text(0) == fingerprint) return true;
  return AppError(fmt::format(
      "Legacy task storage changed after migration: {}. Both stores were preserved; reconcile the legacy "
      "changes before continuing",
      display_path(ldb)));
}

// Copies every table of the older store into the store, inside the caller's
// transaction, and records where its working directories live.
Status copy_legacy_contents(sqlite3* db, sqlite3* legacy, const fs::path& legacy_root, const std::string& source) {
  const fs::path ldb = legacy_root / "tasks.sqlite3";
  QH_TRY_ASSIGN(has_worktrees, sqlite_table_exists(legacy, "task_worktrees"));
  // An ordinary open does not create task_worktrees in the store; without this, copy_table would
  // find no store columns and refuse the table.
  if (has_worktrees) QH_TRY_STATUS(task_worktrees_create_table(db));

  for (std::string_view table : kCopiedTables) {
    QH_TRY_ASSIGN(present, sqlite_table_exists(legacy, table));
    if (!present) continue;
    // Tables are copied in kCopiedTables order. The first failure stops the copy, and its error
    // gains the table and file as context.
    Status copied = copy_table(db, legacy, table);
    if (!copied.ok()) {
      return std::move(copied).error().context(fmt::format(
          "Task migration conflict in {} from {}. Neither database was overwritten; reconcile the conflicting "
          "records before retrying",
          table, display_path(ldb)));
    }
  }

  // automation_github_runtime is merged rather than copied, because the store already holds its
  // single row.
  QH_TRY_ASSIGN(has_runtime, sqlite_table_exists(legacy, "automation_github_runtime"));
  if (has_runtime) QH_TRY_STATUS(merge_github_runtime(db, legacy));
  return record_artifacts(db, legacy, legacy_root, source);
}

}  // namespace

fs::path legacy_task_store_dir() {
  fs::path home = home_dir_or_root();
  // An empty HOME must not turn this into a path relative to wherever the
  // command happens to run.
  if (home.empty()) home = "/";
  return home / "Library" / "Application Support" / "dev.quillhart.terminal" / "tasks";
}

Result<std::vector<std::string>> table_column_names(sqlite3* db, std::string_view table) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, fmt::format("PRAGMA table_info({})", table)));
  std::vector<std::string> names;
  int name_col = -1;
  for (int i = 0; i < stmt.column_count(); ++i) {
    if (stmt.column_name(i) == "name") name_col = i;
  }
  if (name_col < 0) return AppError("PRAGMA table_info returned no name column");
  while (true) {
    QH_TRY_ASSIGN(row, stmt.step());
    if (!row) break;
    names.push_back(stmt.column_text(name_col));
  }
  return names;
}

Status task_store_import_legacy(sqlite3* db, const fs::path& store_dir, const fs::path& legacy_dir) {
  QH_TRY_ASSIGN(located, locate_legacy_store(store_dir, legacy_dir));
  if (!located) return ok_status();
  const fs::path& legacy_root = *located;
  const fs::path ldb = legacy_root / "tasks.sqlite3";

  // Held until this function returns; when the lock cannot be taken, the error tells the user to
  // stop the legacy runner.
  auto legacy_lock = acquire_automation_runner_lock(legacy_root);
  if (!legacy_lock.ok()) {
    return std::move(legacy_lock).error().context("Stop the legacy desktop automation runner before migrating its tasks");
  }
  QH_TRY_ASSIGN(legacy, sqlite_open_existing(ldb, SqliteAccess::ReadOnly));
  // The deferred BEGIN on the read-only connection keeps one consistent view from the fingerprint
  // through the last copied row.
  QH_TRY_STATUS(sqlite_exec(legacy.get(), "BEGIN"));
  ReadSnapshot snapshot{legacy.get()};

  QH_TRY_ASSIGN(fingerprint, legacy_fingerprint(legacy.get()));
  const std::string source = display_path(legacy_root);
  QH_TRY_ASSIGN(imported, already_imported(db, source, fingerprint, ldb));
  // An import already recorded with this fingerprint returns before the store's own runner lock is
  // taken.
  if (imported) return ok_status();

  auto store_lock = acquire_automation_runner_lock(store_dir);
  if (!store_lock.ok()) {
    return std::move(store_lock).error().context("Stop the shared automation scheduler before importing legacy tasks");
  }
  // The immediate transaction takes the store's write lock before any copying. The
  // workflow_imports row is written in the same transaction, so the record and the copies commit
  // together.
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(db));
  QH_TRY_STATUS(copy_legacy_contents(db, legacy.get(), legacy_root, source));

  QH_TRY_ASSIGN(done, Statement::prepare(db, "INSERT INTO workflow_imports(source,fingerprint) VALUES(?1,?2)"));
  QH_TRY_STATUS(done.bind(source, fingerprint));
  QH_TRY_STATUS(done.run());

  return tx.commit();
}

}  // namespace qh
