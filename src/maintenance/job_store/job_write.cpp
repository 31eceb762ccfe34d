/*
 * Carries out every store write: the lock file beside the database is taken first, then an
 * immediate transaction is begun. On commit, the transaction is ended before the lock is given
 * back, so no other writer can start while it is still open.
 */
#include "maintenance/job_store/job_write.h"

#include <sqlite3.h>

#include <filesystem>

#include "store/sqlite_db.h"

namespace qh {

Result<LockFile> job_store_write_lock(sqlite3* db) {
  // An in-memory or temporary database reports no file name or an empty one, and then has no
  // directory where a lock could live.
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return AppError("the job store has no file to lock");
  const std::filesystem::path lock = std::filesystem::path(file).parent_path() / "maintenance-claims.lock";
  auto held = wait_lock_file(lock, std::chrono::milliseconds(kJobStoreLockWaitMs),
                             LockFileMessages{"Maintenance claim lock must be a regular file", "database is locked"});
  // Only a timeout is given the busy code. Other lock failures, such as a lock path that is not a
  // regular file, pass through unchanged.
  if (!held.ok() && held.error().message() == "database is locked") {
    // Reported as SQLite reports a busy database, so callers treat both alike.
    return std::move(held).error().with_payload(SqliteResultCode{SQLITE_BUSY});
  }
  return held;
}

Result<JobStoreWrite> JobStoreWrite::begin(sqlite3* db) {
  QH_TRY_ASSIGN(lock, job_store_write_lock(db));
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(db));
  return JobStoreWrite(std::move(lock), std::move(tx));
}

Status JobStoreWrite::commit() {
  Status result = tx_->commit();
  // The transaction is reset before the lock is released, so its end, whether a commit or a
  // rollback, happens while the lock is still held.
  tx_.reset();
  lock_.release();
  return result;
}

}  // namespace qh
