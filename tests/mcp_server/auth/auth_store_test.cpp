// Opening the authentication store: what it creates, what it refuses and
// leaves as it was, and its migrations.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "mcp_server/auth/auth_store.h"
#include "store/sqlite_db.h"
#include "support/sql_text.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Returns the query's single result as text, so expectations compare plain strings such as "2" or
// "1".
std::string query(const AuthStore& store, const std::string& sql) { return sql_query_text(store.get(), sql); }

// A database file at `file` whose auth_meta says `version`, with the tables
// of migration 1 when the version is 1.
void write_versioned_store(const fs::path& file, int version) {
  // Declared void because gtest's ASSERT macros return from the enclosing function; a failed step
  // here ends only this helper, not the calling test.
  fs::create_directories(file.parent_path());
  ::chmod(file.parent_path().c_str(), 0700);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  SqliteDb db(raw);
  std::string sql =
      "CREATE TABLE auth_meta (id INTEGER PRIMARY KEY CHECK(id=1), schema_version INTEGER NOT NULL);"
      "INSERT INTO auth_meta VALUES(1, " + std::to_string(version) + ");";
  // Only version 1 gets the tenants table and one tenant row, and none of the other tables, so the
  // migration has to add them. Any other version gets auth_meta alone, so a refused open can be
  // told apart from one that created tables.
  if (version == 1) {
    sql += "CREATE TABLE tenants (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at_ms INTEGER NOT NULL, "
           "disabled_at_ms INTEGER);"
           "INSERT INTO tenants VALUES('acme', 'Acme', 5, NULL);";
  }
  ASSERT_TRUE(sqlite_exec(db.get(), sql).ok());
}

TEST(AuthStore, FirstOpenCreatesAPrivateStoreWithTheLocalTenant) {
  TempDir tmp;
  const fs::path dir = tmp / "home" / "auth";
  auto store = open_auth_store(dir);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  // Owner-only modes are expected: 0700 for the directory and 0600 for the database file.
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(dir / "auth.sqlite3"), 0600u);
  EXPECT_EQ(query(*store, "SELECT schema_version FROM auth_meta"), "2");
  // Joining count, id and name into one value checks, in one query, that exactly one tenant exists
  // and that it is the local one.
  EXPECT_EQ(query(*store, "SELECT count(*) || ' ' || id || ' ' || name FROM tenants"), "1 local Local owner");
  EXPECT_EQ(query(*store, "PRAGMA foreign_keys"), "1");
  // In SQLite, synchronous 2 is FULL.
  EXPECT_EQ(query(*store, "PRAGMA synchronous"), "2");
  // Each table of the current schema must exist after a first open, checked by name in
  // sqlite_master.
  for (const char* table : {"api_keys", "audit", "repo_grants", "provider_grants", "resource_owners"}) {
    EXPECT_EQ(query(*store, std::string("SELECT count(*) FROM sqlite_master WHERE name='") + table + "'"), "1")
        << table;
  }
  const std::string created = query(*store, "SELECT created_at_ms FROM tenants WHERE id='local'");
  // Assigning an empty AuthStore drops the first connection before the same directory is opened a
  // second time.
  store = AuthStore{};
  auto again = open_auth_store(dir);
  ASSERT_TRUE(again.ok());
  // An unchanged created_at_ms shows that the second open keeps the existing local tenant row
  // rather than writing it again.
  EXPECT_EQ(query(*again, "SELECT created_at_ms FROM tenants WHERE id='local'"), created);
}

TEST(AuthStore, VersionOneIsMigratedAndKeepsItsRows) {
  TempDir tmp;
  write_versioned_store(tmp / "auth" / "auth.sqlite3", 1);
  auto store = open_auth_store(tmp / "auth");
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  // Opening a version 1 file raises it to 2 in place. The tenant written by the helper survives,
  // and resource_owners, which the helper never created, now exists.
  EXPECT_EQ(query(*store, "SELECT schema_version FROM auth_meta"), "2");
  EXPECT_EQ(query(*store, "SELECT name FROM tenants WHERE id='acme'"), "Acme");
  EXPECT_EQ(query(*store, "SELECT count(*) FROM sqlite_master WHERE name='resource_owners'"), "1");
}

TEST(AuthStore, ANewerSchemaIsRefusedAndLeftAsItWas) {
  TempDir tmp;
  write_versioned_store(tmp / "auth" / "auth.sqlite3", 3);
  auto store = open_auth_store(tmp / "auth");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().to_string(), "auth store schema 3 is newer than this quillhart (2); upgrade quillhart");
  // Reopening the file directly shows the refusal changed nothing: the version still reads 3 and
  // no tenants table was created.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((tmp / "auth" / "auth.sqlite3").c_str(), &raw), SQLITE_OK);
  SqliteDb db(raw);
  EXPECT_EQ(sql_query_text(db.get(), "SELECT schema_version FROM auth_meta"), "3");
  EXPECT_EQ(sql_query_text(db.get(), "SELECT count(*) FROM sqlite_master WHERE name='tenants'"), "0");
}

TEST(AuthStore, WhatIsNotPrivateIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> arrange;
    std::string message;
  };
  // Three of the four cases share this message; only a linked store directory has its own.
  const std::string not_private = "Auth database must be a private regular file";
  const std::vector<Case> cases = {
      {"directory is a link",
       [](const fs::path& dir) {
         fs::create_directories(dir.parent_path() / "real");
         // The store directory itself becomes a symlink to a real directory beside it.
         fs::create_directory_symlink(dir.parent_path() / "real", dir);
       },
       "Auth storage must be a real directory, not a symlink"},
      {"database is a link",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         // An empty regular file outside the store, for the database path to point at.
         std::ofstream((dir.parent_path() / "elsewhere").string()) << "";
         fs::create_symlink(dir.parent_path() / "elsewhere", dir / "auth.sqlite3");
       },
       not_private},
      {"database is hard-linked",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         std::ofstream((dir / "auth.sqlite3").string()) << "";
         // A second name outside the store raises the file's link count to two, and that is
         // refused even though the file is regular and sits inside the store.
         fs::create_hard_link(dir / "auth.sqlite3", dir.parent_path() / "second");
       },
       not_private},
      {"database is a directory", [](const fs::path& dir) { fs::create_directories(dir / "auth.sqlite3"); },
       not_private},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh temporary directory, so one arrangement cannot affect the next.
    TempDir tmp;
    const fs::path dir = tmp / "auth";
    c.arrange(dir);
    auto store = open_auth_store(dir);
    ASSERT_FALSE(store.ok()) << c.name;
    EXPECT_EQ(store.error().message(), c.message) << c.name;
  }
}

TEST(AuthStore, AnOpenFailureKeepsTheSystemErrorAsItsCause) {
  TempDir tmp;
  fs::create_directories(tmp / "auth" / "auth.sqlite3");
  auto store = open_auth_store(tmp / "auth");
  ASSERT_FALSE(store.ok());
  // The chain holds two entries: the store's own message on top and, beneath it, the cause
  // reported by the failed open of a directory standing where the file should be.
  EXPECT_EQ(store.error().chain().size(), 2u) << store.error().to_string();
  EXPECT_EQ(store.error().message(), "Auth database must be a private regular file");
}

TEST(AuthStore, SomeoneElsesDirectoryOrFileIsRefused) {
  // Changing an owner to another uid needs root, so unprivileged runs skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
  {
    TempDir tmp;
    fs::create_directories(tmp / "auth");
    // A store directory owned by another uid is refused with its own message, before the database
    // file is looked at.
    ASSERT_EQ(::chown((tmp / "auth").c_str(), 1234, 1234), 0);
    EXPECT_EQ(open_auth_store(tmp / "auth").error().to_string(), "Auth storage must belong to the current user");
  }
  {
    TempDir tmp;
    fs::create_directories(tmp / "auth");
    std::ofstream((tmp / "auth" / "auth.sqlite3").string()) << "";
    // Here the directory belongs to the current user but the file does not, and the file check
    // gives the shared private-file message.
    ASSERT_EQ(::chown((tmp / "auth" / "auth.sqlite3").c_str(), 1234, 1234), 0);
    EXPECT_EQ(open_auth_store(tmp / "auth").error().to_string(), "Auth database must be a private regular file");
  }
}

TEST(AuthStore, AWideModeIsTightened) {
  TempDir tmp;
  ASSERT_TRUE(open_auth_store(tmp / "auth").ok());
  ::chmod((tmp / "auth" / "auth.sqlite3").c_str(), 0644);
  ::chmod((tmp / "auth").c_str(), 0755);
  // The modes were widened to 0644 and 0755 just above. Unlike a wrong owner or a link, a wide
  // mode is corrected on the next open rather than refused.
  ASSERT_TRUE(open_auth_store(tmp / "auth").ok());
  EXPECT_EQ(file_mode(tmp / "auth" / "auth.sqlite3"), 0600u);
  EXPECT_EQ(file_mode(tmp / "auth"), 0700u);
}

TEST(AuthStore, OpenIfPresentCreatesNothing) {
  TempDir tmp;
  // Probing a missing store succeeds with an empty optional and, unlike open_auth_store, must not
  // create the directory.
  auto none = auth_store_open_if_present(tmp / "auth");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(tmp / "auth"));
  ASSERT_TRUE(open_auth_store(tmp / "auth").ok());
  auto some = auth_store_open_if_present(tmp / "auth");
  ASSERT_TRUE(some.ok());
  ASSERT_TRUE(some->has_value());
  // Once the store exists, the probe returns it, and its schema version reads the current 2.
  EXPECT_EQ(*auth_store_schema_version(**some), 2);
}

}  // namespace
}  // namespace qh::test
