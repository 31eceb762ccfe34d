// A backup taken while four processes keep committing two-row transactions
// into the task store (in WAL mode) and into the job store: each restored
// store is intact and holds whole pairs only, and no writer was turned away.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "maintenance/job_store/job_store_db.h"
#include "maintenance/job_store/job_store_worker_process.h"
#include "store/sqlite_db.h"
#include "support/run_binary.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Runs one query read-only and returns the first column of its first row as text, or a label
// naming the step that failed ("open failed", "prepare failed", "no row"); none of these labels
// equals "ok" or "0", so any failure also fails the checks that call it.
std::string scalar_of(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out = "open failed";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    out = "prepare failed";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      out = sqlite3_step(stmt) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "no row";
    }
    sqlite3_finalize(stmt);
  }
  // Called even when the open failed, because sqlite3_open_v2 can hand back a handle on error that
  // still has to be closed.
  sqlite3_close(db);
  return out;
}

TEST(BackupConcurrency, StoresWrittenDuringABackupRestoreWithWholeTransactions) {
  Sandbox sb;
  const fs::path home = sb.data_home();
  const fs::path tasks = home / "tasks/tasks.sqlite3";
  fs::create_directories(tasks.parent_path());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(tasks.c_str(), &db), SQLITE_OK);
    // WAL mode lets the backup read the task store while the writers keep committing to it.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE pair_rows(id TEXT, half INTEGER);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  {
    auto store = job_store_open(home);
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    ASSERT_TRUE(sqlite_exec(store->conn(), "CREATE TABLE pair_rows(id TEXT, half INTEGER)").ok());
  }

  std::vector<std::unique_ptr<Worker>> writers;
  // Two writers per store; the target "jobs" names the job store, while the task store is named by
  // its path.
  for (const std::string& target : {tasks.string(), tasks.string(), std::string("jobs"), std::string("jobs")}) {
    writers.push_back(std::make_unique<Worker>(std::vector<std::string>{"pairs", home.string(), target}));
  }
  // Handshake in three steps: every worker reports ready, all are released together, and each
  // confirms it is writing, so the backup starts only once all four are committing.
  for (auto& w : writers) ASSERT_EQ(w->line(), "ready");
  for (auto& w : writers) w->go();
  for (auto& w : writers) ASSERT_EQ(w->line(), "writing");

  const fs::path out = sb.dir() / "out";
  auto made = sb.run({"backup", "create", "--out", out.string()});
  // The stop file is written only after the backup command has returned, so writes go on for the
  // whole backup.
  sb.dir().write("qh-home/stop-pairs", "");
  for (auto& w : writers) {
    const std::string last = w->line().value_or("<no answer>");
    // rfind with position 0 tests that the last line starts with "done "; a worker that gave no
    // answer fails with "<no answer>".
    EXPECT_EQ(last.rfind("done ", 0), 0u) << last;
    EXPECT_EQ(w->wait(), 0);
  }
  ASSERT_EQ(made.exit_code, 0) << made.err;

  fs::path archive;
  // Keeps the last entry listed in out, so the test expects the backup to leave exactly one
  // archive there.
  for (const auto& e : fs::directory_iterator(out)) archive = e.path();
  const fs::path into = sb.dir() / "restored";
  auto restored = sb.run({"backup", "restore", archive.string(), "--into", into.string()});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  for (const fs::path& store :
       {into / "tasks/tasks.sqlite3", into / "maintenance-claims/maintenance-claims.sqlite3"}) {
    SCOPED_TRACE(store.string());
    EXPECT_EQ(scalar_of(store, "PRAGMA integrity_check"), "ok");
    // Counts torn pairs, meaning ids without exactly two rows or whose halves do not sum to 1; an
    // id holding only half 0 makes this 1 instead of 0.
    EXPECT_EQ(scalar_of(store, "SELECT COUNT(*) FROM (SELECT id FROM pair_rows GROUP BY id "
                               "HAVING COUNT(*) != 2 OR SUM(half) != 1)"),
              "0");
    // A non-empty table shows that some pairs were committed before the snapshot, so the pair
    // check above has rows to test.
    EXPECT_NE(scalar_of(store, "SELECT COUNT(*) FROM pair_rows"), "0");
  }
}

}  // namespace
}  // namespace qh::test
