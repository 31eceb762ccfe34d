/*
 * Tests job_store_open against the store file under "maintenance-claims" in a data home. A fresh
 * store gets a 0700 directory, a 0600 file, both schema halves and FULL sync. Reopening writes
 * nothing and tightens loosened modes. Links, wrong file types, a foreign owner and unknown
 * job-store versions are refused. Older layouts gain their missing columns. schema_dump turns the
 * schema and meta rows into comparable text, and raw() arranges files through plain SQLite,
 * without the store's own open.
 */
#include "maintenance/job_store/job_store_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "maintenance/job_store/job_store_fixture.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Every object of the schema and every row of the meta tables: what an open
// must leave unchanged when there is nothing to do.
std::string schema_dump(const fs::path& db_file) {
  // Read-only access keeps the dump from writing to a file whose bytes other tests compare before
  // and after.
  auto db = sqlite_open_existing(db_file, SqliteAccess::ReadOnly);
  EXPECT_TRUE(db.ok());
  // An unopened file yields an empty dump. The EXPECT above has already failed the test, since two
  // empty dumps would otherwise compare equal.
  if (!db.ok()) return "";
  std::string out;
  // Schema objects are sorted by name so two dumps line up. A fresh store adds lines such as
  // "claim_meta 1 1", "job_meta 1 2" and "jobs 0".
  for (const char* sql : {"SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name",
                          "SELECT 'claim_meta ' || id || ' ' || schema_version FROM maintenance_claim_meta",
                          "SELECT 'job_meta ' || id || ' ' || schema_version FROM job_store_meta",
                          "SELECT 'jobs ' || count(*) FROM jobs"}) {
    auto stmt = Statement::prepare(db->get(), sql);
    // A table that does not exist makes prepare fail. The query is then recorded as missing rather
    // than ending the dump, so a store without the job half still dumps.
    if (!stmt.ok()) {
      out += std::string("missing: ") + sql + "\n";
      continue;
    }
    while (true) {
      auto row = stmt->step();
      // Stops on a step error as well as after the last row.
      if (!row.ok() || !*row) break;
      out += stmt->column_text(0) + "\n";
    }
  }
  return out;
}

std::string read_bytes(const fs::path& p) { return read_all(p); }

void write_file(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

// A raw connection to the store file, for arranging what an older release
// or another program left behind.
SqliteDb raw(const fs::path& file) {
  sqlite3* db = nullptr;
  // Opening with CREATE makes the file when it is absent, which the old-claims-store test relies
  // on.
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  return SqliteDb(db);
}

TEST(JobStoreOpen, FreshStoreHasBothHalvesPrivate) {
  TempDir tmp;
  auto store = job_store_open(tmp / "home");
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  const fs::path dir = tmp / "home" / "maintenance-claims";
  // Both modes are compared exactly, so any group or other bit fails the test.
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(dir / "maintenance-claims.sqlite3"), 0600u);
  EXPECT_EQ(store->root, tmp / "home");
  const std::string dump = schema_dump(dir / "maintenance-claims.sqlite3");
  EXPECT_NE(dump.find("claim_meta 1 1\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("job_meta 1 2\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("jobs 0\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("trigger job_events_append_only"), std::string::npos) << dump;
  auto pragma = Statement::prepare(store->conn(), "PRAGMA synchronous");
  ASSERT_TRUE(pragma.ok());
  ASSERT_TRUE(*pragma->step());
  EXPECT_EQ(pragma->column_int64(0), 2);  // FULL
}

TEST(JobStoreOpen, ReopeningChangesNothingAndTightensModes) {
  TempDir tmp;
  ASSERT_TRUE(job_store_open(tmp / "home").ok());
  const fs::path dir = tmp / "home" / "maintenance-claims";
  const fs::path file = dir / "maintenance-claims.sqlite3";
  const std::string before = schema_dump(file);
  const std::string bytes = read_bytes(file);
  // Loosens the directory to 0750 and the file to 0604; the reopen must bring them back to 0700
  // and 0600.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  auto again = job_store_open(tmp / "home");
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  // A second reopen, now with the modes already tight, must also leave everything as it was.
  again = job_store_open(tmp / "home");
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(schema_dump(file), before);
  // The byte comparison also catches writes that leave the dump unchanged.
  EXPECT_EQ(read_bytes(file), bytes);
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(file), 0600u);
}

// Each case builds its own home in a fresh temp directory. The error only has to contain the
// message, because its full text may carry more, such as a path.
TEST(JobStoreOpen, RefusesWhatIsNotPrivate) {
  struct JobStoreDbCase {
    const char* name;
    void (*arrange)(const fs::path& home);
    const char* message;  // the error holds this
  };
  const JobStoreDbCase cases[] = {
      {"linked directory",
       [](const fs::path& home) {
         fs::create_directories(home / "real");
         fs::create_directory_symlink(home / "real", home / "maintenance-claims");
       },
       "Maintenance claim storage must be a real directory"},
      {"file instead of directory",
       [](const fs::path& home) {
         fs::create_directories(home);
         write_file(home / "maintenance-claims", "x");
       },
       "maintenance-claims: Not a directory"},
      {"hard-linked database",
       [](const fs::path& home) {
         // A valid store is made first, so only the extra name for the database file differs from
         // a good store.
         ASSERT_TRUE(job_store_open(home).ok());
         fs::create_hard_link(home / "maintenance-claims" / "maintenance-claims.sqlite3", home / "second-name");
       },
       "Maintenance claim database must be a private regular file"},
      {"linked database",
       [](const fs::path& home) {
         fs::create_directories(home / "maintenance-claims");
         write_file(home / "elsewhere.sqlite3", "");
         fs::create_symlink(home / "elsewhere.sqlite3", home / "maintenance-claims" / "maintenance-claims.sqlite3");
       },
       "Maintenance claim database must be a private regular file"},
      {"directory in place of the database",
       [](const fs::path& home) {
         fs::create_directories(home / "maintenance-claims" / "maintenance-claims.sqlite3");
       },
       "Maintenance claim database must be a private regular file"},
  };
  for (const JobStoreDbCase& c : cases) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    c.arrange(home);
    auto store = job_store_open(home);
    ASSERT_FALSE(store.ok()) << c.name;
    EXPECT_NE(store.error().to_string().find(c.message), std::string::npos) << c.name << ": " << store.error().to_string();
  }
}

TEST(JobStoreOpen, RefusesADatabaseOfAnotherUser) {
  // Handing a file to another uid needs root, so other users skip.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TempDir tmp;
  ASSERT_TRUE(job_store_open(tmp / "home").ok());
  const fs::path file = tmp / "home" / "maintenance-claims" / "maintenance-claims.sqlite3";
  // Only the owner changes; the mode stays 0600.
  ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
  auto store = job_store_open(tmp / "home");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().to_string(), "Maintenance claim database must be a private regular file");
}

TEST(JobStoreOpen, OtherJobStoreVersionsAreRefusedAndLeftUnchanged) {
  // A fresh store writes job schema 2. The higher value 3 gets the upgrade message, while 1, 0 and
  // the negative -4 all count as unsupported.
  const std::pair<int, const char*> cases[] = {
      {3, "This job store was written by a newer Quillhart (store schema 3); upgrade quillhart"},
      {1, "Unsupported job store schema 1"},
      {0, "Unsupported job store schema 0"},
      {-4, "Unsupported job store schema -4"},
  };
  for (const auto& [version, message] : cases) {
    TempDir tmp;
    ASSERT_TRUE(job_store_open(tmp / "home").ok());
    const fs::path file = tmp / "home" / "maintenance-claims" / "maintenance-claims.sqlite3";
    {
      SqliteDb db = raw(file);
      ASSERT_TRUE(sqlite_exec(db.get(), "UPDATE job_store_meta SET schema_version=" + std::to_string(version)).ok());
    }
    // Bytes are taken after the edit, so a refusal must write nothing, not even a migration.
    const std::string bytes = read_bytes(file);
    auto store = job_store_open(tmp / "home");
    ASSERT_FALSE(store.ok()) << version;
    EXPECT_EQ(store.error().to_string(), message);
    EXPECT_EQ(read_bytes(file), bytes) << version;
  }
}

TEST(JobStoreOpen, MissingAttemptColumnsAreAddedInOrder) {
  TempDir tmp;
  ASSERT_TRUE(job_store_open(tmp / "home").ok());
  const fs::path file = tmp / "home" / "maintenance-claims" / "maintenance-claims.sqlite3";
  {
    SqliteDb db = raw(file);
    // Recreates job_attempts with only its first eleven columns, through detail.
    ASSERT_TRUE(sqlite_exec(db.get(),
                            "DROP TABLE job_attempts; CREATE TABLE job_attempts (job_id TEXT NOT NULL REFERENCES jobs "
                            "(job_id) ON DELETE CASCADE, attempt_number INTEGER NOT NULL CHECK (attempt_number > 0), "
                            "turn INTEGER NOT NULL CHECK (turn > 0), provider TEXT NOT NULL, cli_version TEXT, "
                            "session_ref TEXT, started_at_ms INTEGER NOT NULL, finished_at_ms INTEGER, outcome TEXT "
                            "NOT NULL, failure_category TEXT, detail TEXT NOT NULL DEFAULT '', PRIMARY KEY (job_id, "
                            "attempt_number, turn));")
                    .ok());
  }
  auto store = job_store_open(tmp / "home");
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  auto cols = Statement::prepare(store->conn(), "SELECT group_concat(name, ',') FROM pragma_table_info('job_attempts')");
  ASSERT_TRUE(cols.ok());
  ASSERT_TRUE(*cols->step());
  // The two missing columns must come after detail, resets_at_ms first.
  EXPECT_EQ(cols->column_text(0),
            "job_id,attempt_number,turn,provider,cli_version,session_ref,started_at_ms,finished_at_ms,outcome,"
            "failure_category,detail,resets_at_ms,provider_outcome");
}

// A claims store of the release before the job half, from before claims had
// a commit column: opening it adds the column and the job half.
TEST(JobStoreOpen, OldClaimsStoreGainsTheCommitColumnAndTheJobHalf) {
  TempDir tmp;
  const fs::path dir = tmp / "home" / "maintenance-claims";
  fs::create_directories(dir);
  const fs::path file = dir / "maintenance-claims.sqlite3";
  {
    SqliteDb db = raw(file);
    ASSERT_TRUE(sqlite_exec(db.get(), kOldClaimsSchema).ok());
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto store = job_store_open(tmp / "home");
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  const std::string dump = schema_dump(file);
  // The column's declaration is part of the table's stored SQL, so the dump can be searched for
  // it. "job_meta 1 2" shows the job half was created at schema 2.
  EXPECT_NE(dump.find("commit_sha TEXT NOT NULL DEFAULT ''"), std::string::npos) << dump;
  EXPECT_NE(dump.find("job_meta 1 2\n"), std::string::npos) << dump;
}

TEST(JobStoreOpen, SqlIdConversions) {
  EXPECT_EQ(error_text(sql_positive_id(0, "Repository ID")), "Repository ID must be positive");
  // 9223372036854775808 is one above INT64_MAX, as the next check, which passes
  // 9223372036854775807, shows.
  EXPECT_EQ(error_text(sql_positive_id(9223372036854775808ull, "Issue number")), "Issue number must fit in SQLite");
  EXPECT_EQ(*sql_positive_id(9223372036854775807ull, "Issue number"), INT64_MAX);
  EXPECT_EQ(error_text(sql_int64(9223372036854775808ull)), "value does not fit in SQLite");
  // sql_int64 has no positivity rule, so 0 converts where sql_positive_id refuses it.
  EXPECT_EQ(*sql_int64(0), 0);
}

}  // namespace
}  // namespace qh::test
