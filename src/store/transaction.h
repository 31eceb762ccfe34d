#pragma once
// A write transaction taken with BEGIN IMMEDIATE: other writers wait for it
// (up to their busy timeout) and see all of it or nothing.

#include "core/result.h"

struct sqlite3;

namespace qh {

class ImmediateTransaction {
 public:
  static Result<ImmediateTransaction> begin(sqlite3* db);

  ImmediateTransaction(ImmediateTransaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  // Rolls back unless committed.
  ~ImmediateTransaction();

  // COMMIT, then ROLLBACK if the connection is still inside a transaction.
  Status commit();

 private:
  explicit ImmediateTransaction(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace qh
