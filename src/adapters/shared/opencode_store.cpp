/*
 * Reads OpenCode sessions from the SQLite file opencode.db, opened read-only, scanning the table
 * session_v2 and then session, whichever of them exist. opencode_session_row turns one (id, title,
 * time_updated, directory) row into a session. The store reader appends each match to the caller's
 * list unless an entry with the same id and store is already there, so a session found in both
 * tables is kept once, from session_v2. Discovery logs any read failure and returns nothing; the
 * inventory returns the failure.
 */
#include "adapters/shared/opencode_store.h"

#include <fmt/format.h>

#include "adapters/shared/store_files.h"
#include "adapters/shared/timestamps.h"
#include "adapters/shared/workspace_match.h"
#include "core/paths.h"
#include "core/text.h"
#include "logging/logging.h"
#include "store/sqlite_db.h"
#include "store/statement.h"

namespace qh {

namespace fs = std::filesystem;

std::optional<SessionRef> opencode_session_row(const Statement& stmt, const WorkspaceMatcher& matcher,
                                               const fs::path& workspace, const fs::path& store) {
  // The column indices follow the query's select order: 0 id, 1 title, 2 time_updated, 3
  // directory.
  auto id = stmt.column_if_text(0);
  auto updated = stmt.column_if_integer(2);
  auto directory = stmt.column_if_text(3);
  // One damaged row must not hide every other session of the store.
  if (!id || !updated || !directory) {
    log_record(LogLevel::Debug, fmt::format("session row of {} passed over: its id, time_updated or directory is "
                                            "missing or not of its type",
                                            display_path(store)));
    return std::nullopt;
  }
  if (!matcher.names(*directory)) return std::nullopt;
  SessionRef ref = session_ref_from_parts(std::move(*id), workspace, store, timestamp_from_integer(*updated));
  // The title is optional; a null or non-text title leaves it unset without rejecting the row.
  ref.title = stmt.column_if_text(1);
  return ref;
}

Status read_opencode_store_sessions(const fs::path& dir, const fs::path& workspace, std::vector<SessionRef>& list) {
  const fs::path store = dir / "opencode.db";
  if (!path_exists(store)) return ok_status();
  auto opened = sqlite_open_foreign_readonly(store);
  if (!opened.ok()) return std::move(opened).error().context("could not read OpenCode session inventory");
  sqlite3* db = opened->get();
  const WorkspaceMatcher matcher(workspace);
  // session_v2 is read first, so its row wins over a row with the same id in session.
  for (const char* table : {"session_v2", "session"}) {
    QH_TRY_ASSIGN(exists, sqlite_table_exists(db, table));
    if (!exists) continue;
    QH_TRY_ASSIGN(stmt,
                  Statement::prepare(db, fmt::format("SELECT id, title, time_updated, directory FROM {}", table)));
    for (;;) {
      QH_TRY_ASSIGN(row, stmt.step());
      if (!row) break;
      auto ref = opencode_session_row(stmt, matcher, workspace, store);
      if (!ref) continue;
      bool present = false;
      for (const SessionRef& r : list) {
        // The duplicate check covers the whole list, including entries the caller added before,
        // and scans it once for every row.
        if (r.id == ref->id && paths_equal_by_components(r.native_path, store)) {
          present = true;
          break;
        }
      }
      if (!present) list.push_back(std::move(*ref));
    }
  }
  return ok_status();
}

std::optional<SessionRef> find_latest_opencode_session(const fs::path& cfg, const fs::path& workspace) {
  std::vector<SessionRef> list;
  if (auto read = read_opencode_store_sessions(cfg, workspace, list); !read.ok()) {
    log_record(LogLevel::Debug, fmt::format("no OpenCode session found in {}: {}", display_path(cfg / "opencode.db"),
                                            read.error().to_string()));
    return std::nullopt;
  }
  return newest_session_ref(list);
}

Result<SessionInventory> inventory_opencode_sessions(const fs::path& cfg, const fs::path& workspace) {
  SessionInventory inv;
  // Any error from opening, querying or stepping the store fails the inventory, and `paths` is
  // left empty.
  QH_TRY_STATUS(read_opencode_store_sessions(cfg, workspace, inv.sessions));
  return inv;
}

}  // namespace qh
