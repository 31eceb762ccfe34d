#include "update/work_in_flight.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <sstream>

#include "core/clock.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Makes the job store with the given SQL.
void make_job_store(const fs::path& data_home, const std::string& sql) {
  const fs::path dir = data_home / "maintenance-claims";
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "maintenance-claims.sqlite3").c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

std::string jobs_sql(const std::string& rows) {
  return "CREATE TABLE jobs (job_id TEXT PRIMARY KEY, state TEXT NOT NULL, lease_expires_at_ms INTEGER);"
         "CREATE TABLE maintenance_attempts (result TEXT);"
         "INSERT INTO maintenance_attempts VALUES ('uncertain');" +
         rows;
}

struct GuardRun {
  Status status;
  std::string out;
  std::string err;
};

GuardRun run_guard(const fs::path& data_home, bool force) {
  std::ostringstream out, err;
  Status st = work_in_flight_guard(data_home, force, out, err);
  return GuardRun{std::move(st), out.str(), err.str()};
}

TEST(WorkInFlightGuard, SortsJobsByStateAndLease) {
  const int64_t now = clock_now_ms();
  const std::string live = std::to_string(now + 3600000);
  const std::string expired = std::to_string(now - 3600000);
  const char* const kRefusal = "refusing to replace quillhart while work is in flight: ";
  const char* const kTail = ". Wait for it (`quillhart maint status`), or pass --force.";
  struct Case {
    const char* name;
    std::string rows;
    std::string note;     // standard output
    std::string reason;   // "" when nothing is in flight
  };
  const Case cases[] = {
      {"no jobs (the older table's uncertain attempt is not looked at)", "", "", ""},
      {"a live lease", "INSERT INTO jobs VALUES ('j1','running'," + live + ");", "", "running job(s) j1 (running)"},
      {"a NULL lease", "INSERT INTO jobs VALUES ('j1','checking',NULL);", "", "running job(s) j1 (checking)"},
      {"an expired lease waits",
       "INSERT INTO jobs VALUES ('j1','running'," + expired + ");",
       "note: 1 queued or waiting job(s) will continue with the new version\n", ""},
      {"queued, admitted, waiting and blocked",
       "INSERT INTO jobs VALUES ('a','queued',NULL),('b','admitted',NULL),('c','waiting_for_provider',NULL),"
       "('d','blocked',NULL);",
       "note: 4 queued or waiting job(s) will continue with the new version\n", ""},
      {"finished jobs",
       "INSERT INTO jobs VALUES ('a','completed',NULL),('b','failed',NULL),('c','cancelled',NULL),"
       "('d','timed_out',NULL);",
       "", ""},
      {"an unknown state",
       "INSERT INTO jobs VALUES ('j9','exploded'," + expired + ");", "", "running job(s) j9 (unknown state exploded)"},
      {"several, in store order, with a note",
       "INSERT INTO jobs VALUES ('a','preparing',NULL),('b','queued',NULL),('c','opening_pr'," + live + ");",
       "note: 1 queued or waiting job(s) will continue with the new version\n",
       "running job(s) a (preparing), c (opening_pr)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    make_job_store(home.path(), jobs_sql(c.rows));
    const GuardRun plain = run_guard(home.path(), false);
    EXPECT_EQ(plain.out, c.note);
    EXPECT_EQ(plain.err, "");
    const GuardRun forced = run_guard(home.path(), true);
    EXPECT_TRUE(forced.status.ok());
    EXPECT_EQ(forced.out, c.note);
    if (c.reason.empty()) {
      EXPECT_TRUE(plain.status.ok()) << plain.status.error().to_string();
      EXPECT_EQ(forced.err, "");
    } else {
      ASSERT_FALSE(plain.status.ok());
      EXPECT_EQ(plain.status.error().to_string(), kRefusal + c.reason + kTail);
      EXPECT_EQ(forced.err, "warning: continuing despite " + c.reason + " (--force)\n");
    }
  }
}

TEST(WorkInFlightGuard, AnOlderStoreCountsUncertainAttempts) {
  test::TempDir home;
  make_job_store(home.path(), "CREATE TABLE maintenance_attempts (result TEXT);"
                              "INSERT INTO maintenance_attempts VALUES ('uncertain'),('uncertain'),('done');");
  const GuardRun plain = run_guard(home.path(), false);
  ASSERT_FALSE(plain.status.ok());
  EXPECT_EQ(plain.status.error().to_string(),
            "refusing to replace quillhart while work is in flight: 2 unresolved maintenance attempt(s). Wait for it "
            "(`quillhart maint status`), or pass --force.");

  test::TempDir empty;
  make_job_store(empty.path(), "CREATE TABLE other (x);");
  EXPECT_TRUE(run_guard(empty.path(), false).status.ok());
  test::TempDir none;
  EXPECT_TRUE(run_guard(none.path(), false).status.ok());
}

TEST(WorkInFlightGuard, AStoreThatCannotBeReadRefusesUnlessForced) {
  test::TempDir home;
  const fs::path store = home.write("maintenance-claims/maintenance-claims.sqlite3", "this is not a database");
  const GuardRun plain = run_guard(home.path(), false);
  ASSERT_FALSE(plain.status.ok());
  EXPECT_EQ(plain.status.error().to_string(),
            "cannot tell whether a maintenance job is running; pass --force to continue anyway: file is not a "
            "database");
  const GuardRun forced = run_guard(home.path(), true);
  EXPECT_TRUE(forced.status.ok());
  EXPECT_EQ(forced.err, "warning: cannot read the job store (file is not a database); continuing (--force)\n");

  fs::remove(store);
  fs::create_directory(store);
  const GuardRun directory = run_guard(home.path(), false);
  ASSERT_FALSE(directory.status.ok());
  EXPECT_EQ(directory.status.error().to_string().rfind(
                "cannot tell whether a maintenance job is running; pass --force to continue anyway: cannot read the "
                "job store " + store.string() + ": ",
                0),
            0u)
      << directory.status.error().to_string();
}

}  // namespace
}  // namespace qh
