// Reading another program's database through the store layer: opened
// read-only, never created or written, values read only as the type they
// hold, and one snapshot for a whole read transaction.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "store/sqlite_db.h"
#include "store/statement.h"
#include "store/transaction.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A database written the way its owner would, with its own connection.
void make_db(const fs::path& file, const char* sql) {
  // Opened with plain sqlite3_open, which creates the file read-write, as the owner would; the
  // read-only opener under test must not create anything.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  SqliteDb db(raw);
  ASSERT_TRUE(sqlite_exec(db.get(), sql).ok());
}

// Failures are recorded with EXPECT rather than ASSERT so the function can still return a count,
// and the caller's comparison then shows the mismatch.
int64_t count_rows(sqlite3* db) {
  auto stmt = Statement::prepare(db, "SELECT count(*) FROM t");
  EXPECT_TRUE(stmt.ok());
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row);
  return stmt->column_int64(0);
}

TEST(ForeignDb, MissingFileFailsAndIsNotCreated) {
  TempDir t;
  auto db = sqlite_open_foreign_readonly(t / "agent.db");
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().to_string().find("unable to open"), std::string::npos) << db.error().to_string();
  // A failed read-only open leaves no file behind.
  EXPECT_FALSE(fs::exists(t / "agent.db"));
}

TEST(ForeignDb, WritesAreRefusedAndTheFileIsUntouched) {
  TempDir t;
  make_db(t / "agent.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  // The bytes are kept so the test can later show that neither the refused writes nor closing
  // changed the file.
  const std::string before = test::read_all(t / "agent.db");
  // Reached through a link, as an agent's own configuration may arrange.
  fs::create_symlink(t / "agent.db", t / "link.db");
  auto db = sqlite_open_foreign_readonly(t / "link.db");
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_EQ(count_rows(db->get()), 1);
  // Both a data write and a schema change fail on the read-only connection.
  EXPECT_FALSE(sqlite_exec(db->get(), "INSERT INTO t VALUES (2)").ok());
  EXPECT_FALSE(sqlite_exec(db->get(), "CREATE TABLE u(y)").ok());
  db->close();
  EXPECT_EQ(test::read_all(t / "agent.db"), before);
}

TEST(ForeignDb, ColumnsAnswerOnlyForTheTypeTheyHold) {
  TempDir t;
  // One row of each SQLite storage class, read back in insertion order by rowid: integer, real,
  // text, blob and null.
  make_db(t / "agent.db", "CREATE TABLE v(x); INSERT INTO v VALUES (42), (1.5), ('text'), (x'00ff01'), (NULL);");
  auto db = sqlite_open_foreign_readonly(t / "agent.db");
  ASSERT_TRUE(db.ok());
  auto stmt = Statement::prepare(db->get(), "SELECT x FROM v ORDER BY rowid");
  ASSERT_TRUE(stmt.ok());

  struct Expected {
    ColumnKind kind;
    std::optional<int64_t> integer;
    std::optional<std::string> text;
    std::string blob;
    std::string as_text;
  };
  // Each typed accessor answers only for its own kind. column_if_integer is empty for 1.5 and
  // 'text', and column_if_text is empty even for 42. column_blob returns bytes only for the blob.
  // column_as_text renders integer, real and text but gives empty for blob and null.
  const Expected rows[] = {
      {ColumnKind::Integer, 42, std::nullopt, "", "42"},
      {ColumnKind::Real, std::nullopt, std::nullopt, "", "1.5"},
      {ColumnKind::Text, std::nullopt, "text", "", "text"},
      {ColumnKind::Blob, std::nullopt, std::nullopt, std::string("\x00\xff\x01", 3), ""},
      {ColumnKind::Null, std::nullopt, std::nullopt, "", ""},
  };
  for (const Expected& e : rows) {
    auto row = stmt->step();
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ(stmt->column_kind(0), e.kind);
    EXPECT_EQ(stmt->column_if_integer(0), e.integer);
    EXPECT_EQ(stmt->column_if_text(0), e.text);
    EXPECT_EQ(stmt->column_blob(0), e.blob);
    EXPECT_EQ(stmt->column_as_text(0), e.as_text);
  }
  // A sixth step succeeds but reports that no row is left.
  auto end = stmt->step();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
}

TEST(ForeignDb, ReadTransactionKeepsOneSnapshotWhileTheOwnerWrites) {
  TempDir t;
  // In WAL mode the owner can commit while a reader keeps its snapshot.
  make_db(t / "agent.db", "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((t / "agent.db").c_str(), &raw), SQLITE_OK);
  // A second read-write connection plays the owner and writes while the reader is open.
  SqliteDb owner(raw);

  auto reader = sqlite_open_foreign_readonly(t / "agent.db");
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  {
    auto txn = ReadTransaction::begin(reader->get());
    ASSERT_TRUE(txn.ok());
    EXPECT_EQ(count_rows(reader->get()), 1);
    // The owner's insert commits during the reader's transaction, yet the reader still counts one
    // row.
    ASSERT_TRUE(sqlite_exec(owner.get(), "INSERT INTO t VALUES (2)").ok());
    EXPECT_EQ(count_rows(reader->get()), 1);
  }
  // Once the transaction ends at the closing brace, the next read sees the new row.
  EXPECT_EQ(count_rows(reader->get()), 2);
}

}  // namespace
}  // namespace qh
