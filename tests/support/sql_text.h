#pragma once
// Reading one value straight from a store's database in a test, and a
// database in memory for tests of the statement layer itself.

#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "store/statement.h"

namespace qh::test {

// A database in memory, closed at the end of the test.
struct MemoryDb {
  MemoryDb() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
  ~MemoryDb() { sqlite3_close(db); }
  MemoryDb(const MemoryDb&) = delete;
  MemoryDb& operator=(const MemoryDb&) = delete;
  sqlite3* db = nullptr;
};

// The first column of the first row `sql` returns, as text; "<none>" when
// there is no row or the value is NULL.
inline std::string sql_query_text(sqlite3* db, const std::string& sql) {
  auto stmt = Statement::prepare(db, sql);
  EXPECT_TRUE(stmt.ok()) << sql << ": " << stmt.error().to_string();
  if (!stmt.ok() || !stmt->step().value() || stmt->column_is_null(0)) return "<none>";
  return stmt->column_text(0);
}

}  // namespace qh::test
