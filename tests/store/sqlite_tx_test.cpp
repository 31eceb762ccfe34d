/*
 * Tests sqlite_commit_or_rollback on a file database opened by separate connections in a temporary
 * directory. It must commit a write that a second connection then sees. When a reader's shared
 * lock blocks the commit, it must roll back and return SQLite's "database is locked". It must also
 * fail when no transaction is open. In every case the connection is left in autocommit mode.
 */
#include "store/sqlite_tx.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/temp_dir.h"

namespace qh {
namespace {

// Owns one connection, closed on destruction. An open failure is recorded as a test failure, not
// an abort.
struct Db {
  explicit Db(const std::filesystem::path& p) { EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK); }
  ~Db() { sqlite3_close(db); }
  int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  sqlite3* db = nullptr;
};

TEST(SqliteTx, CommitsWhenItCan) {
  test::TempDir t;
  Db a(t / "s.sqlite3");
  ASSERT_EQ(a.exec("CREATE TABLE x(v)"), SQLITE_OK);
  ASSERT_EQ(a.exec("BEGIN IMMEDIATE; INSERT INTO x VALUES (1)"), SQLITE_OK);
  EXPECT_TRUE(sqlite_commit_or_rollback(a.db).ok());
  // Nonzero autocommit means no transaction is left open on this connection.
  EXPECT_NE(sqlite3_get_autocommit(a.db), 0);
  Db b(t / "s.sqlite3");
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(b.db, "SELECT count(*) FROM x", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
}

TEST(SqliteTx, BusyCommitRollsBackAndReportsBusy) {
  test::TempDir t;
  Db a(t / "s.sqlite3");
  Db reader(t / "s.sqlite3");
  ASSERT_EQ(a.exec("CREATE TABLE x(v)"), SQLITE_OK);
  // An open read transaction holds a shared lock, so the writer's COMMIT
  // cannot take the exclusive lock it needs.
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(reader.db, "SELECT count(*) FROM x", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);

  ASSERT_EQ(a.exec("BEGIN IMMEDIATE; INSERT INTO x VALUES (1)"), SQLITE_OK);
  Status s = sqlite_commit_or_rollback(a.db);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "database is locked");
  // Even after the failed commit the connection is out of its transaction, so the insert cannot
  // linger.
  EXPECT_NE(sqlite3_get_autocommit(a.db), 0);

  // Finalizing and committing releases the reader's lock and snapshot, so the next count sees the
  // current file.
  sqlite3_finalize(st);
  ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(reader.db, "SELECT count(*) FROM x", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 0);  // the insert was rolled back
  sqlite3_finalize(st);
}

TEST(SqliteTx, CommitOutsideTransactionIsAnError) {
  test::TempDir t;
  Db a(t / "s.sqlite3");
  Status s = sqlite_commit_or_rollback(a.db);
  ASSERT_FALSE(s.ok());
  // The message is SQLite's own text for a COMMIT with no open transaction.
  EXPECT_EQ(s.error().to_string(), "cannot commit - no transaction is active");
}

}  // namespace
}  // namespace qh
