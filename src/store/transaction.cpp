/*
 * Starts write transactions with BEGIN IMMEDIATE and read transactions with plain BEGIN; the
 * shared scope destructor rolls back what stays open, and commit takes the connection away before
 * committing.
 */
#include "store/transaction.h"

#include "store/sqlite_db.h"
#include "store/sqlite_tx.h"

namespace qh {

TransactionScope::~TransactionScope() { sqlite_rollback_if_open(db_); }

Result<ImmediateTransaction> ImmediateTransaction::begin(sqlite3* db) {
  QH_TRY_STATUS(sqlite_exec(db, "BEGIN IMMEDIATE"));
  return ImmediateTransaction(db);
}

Status ImmediateTransaction::commit() {
  sqlite3* db = db_;
  db_ = nullptr;
  return sqlite_commit_or_rollback(db);
}

Result<ReadTransaction> ReadTransaction::begin(sqlite3* db) {
  QH_TRY_STATUS(sqlite_exec(db, "BEGIN"));
  return ReadTransaction(db);
}

}  // namespace qh
