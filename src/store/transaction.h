#pragma once
// Transactions on a store connection.

#include "base/result.h"

struct sqlite3;

namespace qh {

// Owns an open transaction: whatever is still open when dropped is rolled
// back.
class TransactionScope {
 public:
  TransactionScope(TransactionScope&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  TransactionScope& operator=(TransactionScope&&) = delete;
  TransactionScope(const TransactionScope&) = delete;
  ~TransactionScope();

 protected:
  explicit TransactionScope(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A write transaction taken with BEGIN IMMEDIATE: other writers wait for it
// (up to their busy timeout) and see all of it or nothing.
class ImmediateTransaction : public TransactionScope {
 public:
  static Result<ImmediateTransaction> begin(sqlite3* db);

  // COMMIT, then ROLLBACK if the connection is still inside a transaction.
  Status commit();

 private:
  using TransactionScope::TransactionScope;
};

// A read transaction (a plain BEGIN): every query inside it sees the same
// rows, however often it runs, while others write. Nothing is written, so
// dropping it is all there is to ending it.
class ReadTransaction : public TransactionScope {
 public:
  static Result<ReadTransaction> begin(sqlite3* db);

 private:
  using TransactionScope::TransactionScope;
};

}  // namespace qh
