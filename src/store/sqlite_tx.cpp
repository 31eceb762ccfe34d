/*
 * Tries COMMIT, then rolls back whenever the connection is still inside a transaction, so a failed
 * commit returns its error outside one.
 */
#include "store/sqlite_tx.h"

#include <sqlite3.h>

#include "store/sqlite_db.h"

namespace qh {

Status sqlite_commit_or_rollback(sqlite3* db) {
  Status result = ok_status();
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    result = sqlite_error(db);
  }
  if (sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return result;
}

}  // namespace qh
