/*
 * Makes and reads SQLite files with the SQLite C library directly: one runs statements through a
 * read-write connection, the other reads one value through a read-only one.
 */
#include "support/sqlite_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qh::test {

namespace fs = std::filesystem;

void sqlite_file(const fs::path& file, const std::string& sql) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

std::string sqlite_scalar(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // The open may leave a handle behind even when it fails, and that handle still has to be closed.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "open failed";
  }
  sqlite3_stmt* stmt = nullptr;
  std::string out = "prepare failed";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    // One step only: the first row's first column is read and any later rows are not.
    out = sqlite3_step(stmt) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "no row";
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

}  // namespace qh::test
