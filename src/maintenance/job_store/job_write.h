#pragma once
// The one way the job store writes. Writers take the store's lock file
// (`maintenance-claims.lock` beside the database) before BEGIN IMMEDIATE and
// keep it until the transaction has ended: SQLite's own busy handler polls
// with growing sleeps and lets a waiter starve past its timeout while other
// processes write back to back, whereas waiters on the lock file queue in
// the kernel. The SQLite busy timeout stays as the backstop for anything
// that writes without the lock file.

#include <optional>

#include "base/result.h"
#include "store/lock_file.h"
#include "store/transaction.h"

struct sqlite3;

namespace qh {

// How long a writer waits for the lock file before it reports the store busy.
inline constexpr int kJobStoreLockWaitMs = 5000;

// The write lock of the store the connection is open on. For single
// statements that write outside a transaction.
Result<LockFile> job_store_write_lock(sqlite3* db);

class JobStoreWrite {
 public:
  // The write lock, then BEGIN IMMEDIATE.
  static Result<JobStoreWrite> begin(sqlite3* db);

  // COMMIT (then ROLLBACK when the commit left the transaction open), then
  // the lock is given back.
  Status commit();

 private:
  JobStoreWrite(LockFile lock, ImmediateTransaction tx) : lock_(std::move(lock)), tx_(std::move(tx)) {}

  // Declared first, so that an unfinished transaction is rolled back before
  // the lock is given back.
  LockFile lock_;
  std::optional<ImmediateTransaction> tx_;
};

}  // namespace qh
