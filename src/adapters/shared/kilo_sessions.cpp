/*
 * Locates Kilo Code's SQLite database from KILO_DB or <cfg>/kilo.db and inventories the
 * workspace's top-level sessions in it, most recently updated first. Its rows are turned into
 * sessions by OpenCode's row reader, because the columns match.
 */
#include "adapters/shared/kilo_sessions.h"

#include "adapters/shared/opencode_store.h"
#include "adapters/shared/store_files.h"
#include "adapters/shared/workspace_match.h"
#include "core/env.h"
#include "store/sqlite_db.h"
#include "store/statement.h"

namespace qh {

namespace fs = std::filesystem;

std::optional<fs::path> kilo_database_path(const fs::path& cfg) {
  auto value = env_utf8("KILO_DB");
  if (value && !value->empty()) {
    if (*value == ":memory:") return std::nullopt;
    // Only a leading '/' marks a value as absolute, so KILO_DB=data/k.db gives <cfg>/data/k.db.
    if (value->front() == '/') return fs::path(*value);
    return cfg / *value;
  }
  return cfg / "kilo.db";
}

Result<SessionInventory> inventory_kilo_sessions(const fs::path& cfg, const fs::path& workspace) {
  SessionInventory inv;
  auto db_path = kilo_database_path(cfg);
  if (!db_path || !path_exists(*db_path)) return inv;
  auto opened = sqlite_open_foreign_readonly(*db_path);
  if (!opened.ok()) return std::move(opened).error().context("could not read Kilo Code session inventory");
  QH_TRY_ASSIGN(stmt, Statement::prepare(opened->get(), "SELECT id, title, time_updated, directory FROM session "
                                      "WHERE parent_id IS NULL ORDER BY time_updated DESC"));
  const WorkspaceMatcher matcher(workspace);
  for (;;) {
    QH_TRY_ASSIGN(row, stmt.step());
    if (!row) break;
    // A damaged row or a row for another workspace comes back empty and is skipped. A row with an
    // empty id is also left out, and `paths` stays empty.
    auto ref = opencode_session_row(stmt, matcher, workspace, *db_path);
    if (ref && !ref->id.empty()) inv.sessions.push_back(std::move(*ref));
  }
  return inv;
}

}  // namespace qh
