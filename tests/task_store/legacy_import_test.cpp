#include "task_store/legacy_import.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "core/data_home.h"
#include "core/hash.h"
#include "store/sqlite_db.h"
#include "store/statement.h"
#include "support/sql_text.h"
#include "support/temp_dir.h"
#include "task_store/task_store.h"
#include "task_store/task_store_schema.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void exec_ok(sqlite3* db, const std::string& sql) {
  auto st = sqlite_exec(db, sql);
  ASSERT_TRUE(st.ok()) << sql << ": " << st.error().to_string();
}

// A task store and an older store beside it, both built by the test.
class LegacyImport : public ::testing::Test {
 protected:
  void SetUp() override {
    store_dir = t.path() / "qh-home/tasks";
    legacy_dir = t.path() / "legacy/tasks";
    auto s = task_store_open_at(store_dir);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    store = std::move(*s);
    exec_ok(store.get(), std::string(kTaskStoreImportBookkeeping));
  }

  // Creates the older database, with the task store's own tables unless
  // `bare`.
  sqlite3* legacy(bool bare = false) {
    if (!legacy_db) {
      fs::create_directories(legacy_dir);
      sqlite3* raw = nullptr;
      EXPECT_EQ(sqlite3_open((legacy_dir / "tasks.sqlite3").c_str(), &raw), SQLITE_OK);
      legacy_db = SqliteDb(raw);
      if (!bare) {
        for (auto batch : kTaskStoreSchemaBatches) exec_ok(raw, std::string(batch));
      }
    }
    return legacy_db.get();
  }
  fs::path ldb() const { return legacy_dir / "tasks.sqlite3"; }

  Status import() { return task_store_import_legacy(store.get(), store_dir, legacy_dir); }

  std::string count(const std::string& table) { return test::sql_query_text(store.get(), "SELECT COUNT(*) FROM " + table); }

  std::string conflict_message(const std::string& table) {
    return "Task migration conflict in " + table + " from " + ldb().string() +
           ". Neither database was overwritten; reconcile the conflicting records before retrying";
  }

  TempDir t;
  fs::path store_dir, legacy_dir;
  TaskStore store;
  SqliteDb legacy_db;
};

TEST_F(LegacyImport, AbsentStoreIsNothingToDo) {
  fs::create_directories(legacy_dir);
  ASSERT_TRUE(import().ok());
  EXPECT_FALSE(fs::exists(legacy_dir / "automation-runner.lock"));
  EXPECT_EQ(count("workflow_imports"), "0");
  // The directory need not exist at all.
  ASSERT_TRUE(task_store_import_legacy(store.get(), store_dir, t.path() / "never").ok());
}

TEST_F(LegacyImport, CopiesEverythingOnceAndRemembersIt) {
  sqlite3* l = legacy();
  std::string root = legacy_dir.string();
  fs::create_directories(legacy_dir / "automation-worktrees/r1");
  fs::create_directories(legacy_dir / "conversation-worktrees/c1");
  fs::create_directory_symlink(legacy_dir, t.path() / "alias");
  exec_ok(l, "INSERT INTO tasks VALUES('t1','/w')");
  exec_ok(l, "INSERT INTO task_revisions VALUES('v1','t1',1,5,'{}')");
  exec_ok(l, "INSERT INTO task_runs VALUES('tr1','v1','s1','do it','done',6,7,0,NULL)");
  exec_ok(l, "INSERT INTO task_native_sessions VALUES('tr1','tok',NULL,NULL,NULL)");
  exec_ok(l, std::string(kTaskWorktreesTable));
  exec_ok(l, "INSERT INTO task_worktrees VALUES('w1','/w',NULL,'preparing','{}')");
  exec_ok(l, "INSERT INTO automations(id,workspace,version,config,enabled,next_run_at) VALUES('a1','/w',1,'{}',1,0)");
  exec_ok(l, "INSERT INTO automation_runs VALUES('r1','a1','/w','done',1,'o','{\"worktree\":\"" + root +
                 "/automation-worktrees/r1\",\"stdout\":\"big\"}')");
  exec_ok(l, "INSERT INTO automation_runs VALUES('r2','a1','/w','done',2,'o','{\"worktree\":\"/elsewhere/r2\"}')");
  exec_ok(l, "INSERT INTO automation_runs VALUES('r3','a1','/w','done',3,'o','{\"worktree\":null}')");
  exec_ok(l, "UPDATE automation_github_runtime SET not_before=500");
  exec_ok(l, "INSERT INTO conversations VALUES('c1','/w',1,'o','idle',0,9,'{\"worktree\":\"" +
                 (t.path() / "alias/conversation-worktrees/c1").string() + "\"}','{}')");
  exec_ok(l, "INSERT INTO conversation_answers VALUES('c1',1,'q','{}')");

  ASSERT_TRUE(import().ok()) << import().error().to_string();
  EXPECT_EQ(test::sql_query_text(store.get(), "SELECT workspace FROM tasks WHERE id='t1'"), "/w");
  EXPECT_EQ(count("task_revisions"), "1");
  EXPECT_EQ(test::sql_query_text(store.get(), "SELECT binding_token FROM task_native_sessions"), "tok");
  EXPECT_EQ(test::sql_query_text(store.get(), "SELECT status FROM task_worktrees WHERE id='w1'"), "preparing");
  EXPECT_EQ(count("automation_runs"), "3");
  // Summaries come from the task store's triggers, not from the copy.
  EXPECT_EQ(test::sql_query_text(store.get(), "SELECT json_extract(record,'$.stdout') FROM automation_run_summaries WHERE id='r1'"),
            "");
  EXPECT_EQ(test::sql_query_text(store.get(), "SELECT not_before FROM automation_github_runtime"), "500");
  EXPECT_EQ(count("conversation_answers"), "1");
  EXPECT_EQ(test::sql_query_text(store.get(), "SELECT group_concat(kind || ':' || id || ':' || root, ' ') FROM "
                                    "(SELECT * FROM workflow_artifacts ORDER BY kind, id)"),
            "automation:r1:" + root + " conversation:c1:" + root);
  EXPECT_EQ(test::sql_query_text(store.get(), "SELECT source FROM workflow_imports"), root);
  std::string fingerprint = test::sql_query_text(store.get(), "SELECT fingerprint FROM workflow_imports");
  EXPECT_EQ(fingerprint.size(), 64u);

  // Imported: later opens only verify.
  exec_ok(store.get(), "DELETE FROM conversation_answers");
  ASSERT_TRUE(import().ok());
  EXPECT_EQ(count("conversation_answers"), "0");
  EXPECT_EQ(count("workflow_imports"), "1");

  // Diverged: every open fails until the stores are reconciled.
  exec_ok(l, "INSERT INTO tasks VALUES('t2','/w')");
  auto st = import();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Legacy task storage changed after migration: " + ldb().string() +
                                      ". Both stores were preserved; reconcile the legacy changes before continuing");
  EXPECT_EQ(count("tasks"), "1");
  EXPECT_EQ(test::sql_query_text(l, "SELECT COUNT(*) FROM tasks"), "2");

  // Removing the record makes it pending again; rows already there are
  // skipped because they are identical.
  exec_ok(store.get(), "DELETE FROM workflow_imports");
  ASSERT_TRUE(import().ok()) << import().error().to_string();
  EXPECT_EQ(count("tasks"), "2");
  EXPECT_EQ(count("conversation_answers"), "1");
}

TEST_F(LegacyImport, ARowClashingWithADifferentRowStopsEverything) {
  sqlite3* l = legacy();
  exec_ok(store.get(), "INSERT INTO tasks VALUES('t1','/other')");
  exec_ok(l, "INSERT INTO tasks VALUES('t0','/w')");
  exec_ok(l, "INSERT INTO tasks VALUES('t1','/w')");
  exec_ok(l, "INSERT INTO automations(id,workspace,version,config,enabled,next_run_at) VALUES('a1','/w',1,'{}',1,0)");
  auto st = import();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), conflict_message("tasks"));
  EXPECT_GT(st.error().chain().size(), 1u);  // SQLite's error follows
  EXPECT_EQ(count("tasks"), "1");
  EXPECT_EQ(count("automations"), "0");
  EXPECT_EQ(count("workflow_imports"), "0");
  EXPECT_EQ(test::sql_query_text(l, "SELECT COUNT(*) FROM tasks"), "2");
}

TEST_F(LegacyImport, IdenticalRowsAreSkippedNullsIncluded) {
  sqlite3* l = legacy();
  exec_ok(store.get(), "INSERT INTO tasks VALUES('t1','/w')");
  exec_ok(store.get(), "INSERT INTO task_revisions VALUES('v1','t1',1,5,'{}')");
  exec_ok(store.get(), "INSERT INTO task_runs VALUES('tr1','v1','s1','r','done',6,NULL,NULL,NULL)");
  exec_ok(l, "INSERT INTO tasks VALUES('t1','/w')");
  exec_ok(l, "INSERT INTO task_revisions VALUES('v1','t1',1,5,'{}')");
  exec_ok(l, "INSERT INTO task_runs VALUES('tr1','v1','s1','r','done',6,NULL,NULL,NULL)");
  ASSERT_TRUE(import().ok()) << import().error().to_string();
  EXPECT_EQ(count("task_runs"), "1");
  EXPECT_EQ(count("workflow_imports"), "1");
}

TEST_F(LegacyImport, UnsupportedTablesStopTheImport) {
  // "sqliteX..." is an ordinary table name: only the literal "sqlite_"
  // prefix marks SQLite's own tables.
  for (const char* table : {"notes", "sqlitex_notes", "sqlite1"}) {
    legacy_db.close();
    fs::remove_all(legacy_dir);
    sqlite3* l = legacy();
    exec_ok(l, std::string("CREATE TABLE ") + table + "(x)");
    exec_ok(l, "INSERT INTO tasks VALUES('t1','/w')");
    auto st = import();
    ASSERT_FALSE(st.ok()) << table;
    EXPECT_EQ(st.error().message(), std::string("Legacy task database contains unsupported table ") + table +
                                        "; migration stopped without losing it");
    EXPECT_EQ(count("tasks"), "0");
    EXPECT_EQ(count("workflow_imports"), "0");
  }
}

TEST_F(LegacyImport, FingerprintEncodesEveryValueWithItsType) {
  sqlite3* l = legacy(/*bare=*/true);
  exec_ok(l, "CREATE TABLE workflow_imports(source, fingerprint)");
  exec_ok(l, "INSERT INTO workflow_imports VALUES(NULL, 7)");
  exec_ok(l, "INSERT INTO workflow_imports VALUES(2.5, x'00ff')");
  exec_ok(l, "INSERT INTO workflow_imports VALUES('\xc3\xa9', -1)");
  exec_ok(l, "CREATE TABLE workflow_scheduler(id, owner)");  // never fingerprinted
  exec_ok(l, "INSERT INTO workflow_scheduler VALUES(1, 'someone')");
  ASSERT_TRUE(import().ok()) << import().error().to_string();

  auto u64 = [](uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  auto item = [&](std::string enc) { return u64(enc.size()) + enc; };
  std::string input = "workflow_imports";
  input += item(std::string(1, '\0'));
  input += item(std::string(1, '\1') + u64(7));
  input += item(std::string(1, '\2') + u64(0x4004000000000000ull));  // 2.5
  input += item(std::string(1, '\4') + std::string("\x00\xff", 2));
  input += item(std::string(1, '\3') + "\xc3\xa9");
  input += item(std::string(1, '\1') + u64(~uint64_t{0}));
  EXPECT_EQ(test::sql_query_text(store.get(), "SELECT fingerprint FROM workflow_imports WHERE source='" + legacy_dir.string() + "'"),
            sha256_hex(input));
  // The legacy workflow_imports table itself is not copied.
  EXPECT_EQ(count("workflow_imports"), "1");
}

TEST_F(LegacyImport, ColumnsThatDoNotFitAreAConflict) {
  sqlite3* l = legacy(/*bare=*/true);
  exec_ok(l, "CREATE TABLE tasks(id TEXT PRIMARY KEY, workspace TEXT, colour TEXT)");
  exec_ok(l, "INSERT INTO tasks VALUES('t1','/w','red')");
  auto st = import();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), conflict_message("tasks"));
  EXPECT_EQ(st.error().root_cause(), "Unsupported legacy schema");
  EXPECT_EQ(count("tasks"), "0");
}

TEST_F(LegacyImport, FewerLegacyColumnsTakeTheDefaults) {
  sqlite3* l = legacy(/*bare=*/true);
  exec_ok(l, "CREATE TABLE automations(id, workspace, version, config, enabled, next_run_at)");
  exec_ok(l, "INSERT INTO automations VALUES('a1','/w',1,'{}',1,0)");
  ASSERT_TRUE(import().ok()) << import().error().to_string();
  EXPECT_EQ(test::sql_query_text(store.get(), "SELECT deleted FROM automations"), "0");
}

TEST_F(LegacyImport, RefusesLinksAndOddFiles) {
  legacy();
  legacy_db.close();
  fs::rename(legacy_dir, t.path() / "legacy/real");
  fs::create_directory_symlink(t.path() / "legacy/real", legacy_dir);
  auto st = import();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Legacy task storage must not be a symbolic link: " + legacy_dir.string());

  fs::path other = t.path() / "other/tasks";
  fs::create_directories(other / "tasks.sqlite3");
  st = task_store_import_legacy(store.get(), store_dir, other);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Legacy task database must be a regular file: " + (other / "tasks.sqlite3").string());
  EXPECT_EQ(count("workflow_imports"), "0");
}

TEST_F(LegacyImport, BusyRunnersStopTheImport) {
  sqlite3* l = legacy();
  exec_ok(l, "INSERT INTO tasks VALUES('t1','/w')");
  {
    auto desktop = acquire_automation_runner_lock(legacy_dir);
    ASSERT_TRUE(desktop.ok());
    auto st = import();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Stop the legacy desktop automation runner before migrating its tasks");
    EXPECT_EQ(st.error().root_cause(), "Another Quillhart process owns the automation runner");
  }
  {
    auto scheduler = acquire_automation_runner_lock(store_dir);
    ASSERT_TRUE(scheduler.ok());
    auto st = import();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Stop the shared automation scheduler before importing legacy tasks");
    EXPECT_EQ(count("tasks"), "0");
  }
  // Both locks were let go: the import now goes through.
  ASSERT_TRUE(import().ok());
  EXPECT_EQ(count("tasks"), "1");
}

TEST_F(LegacyImport, TheStoreItselfIsNeverImported) {
  ASSERT_TRUE(task_store_import_legacy(store.get(), store_dir, store_dir).ok());
  EXPECT_EQ(count("workflow_imports"), "0");
}

TEST(TaskStoreOpen, ImportsOnlyForTheDefaultDataHome) {
  TempDir t;
  fs::path legacy = t.path() / "Library/Application Support/dev.quillhart.terminal/tasks";
  {
    auto l = task_store_open_at(legacy);  // builds an older store with the same tables
    ASSERT_TRUE(l.ok());
    exec_ok(l->get(), "INSERT INTO tasks VALUES('t1','/w')");
  }
  ::setenv("HOME", t.path().c_str(), 1);

  // QUILLHART_HOME set, even to the empty text: no older store is looked at.
  ::setenv("QUILLHART_HOME", "", 1);
  auto dir = task_store_open(quillhart_home_dir());
  ASSERT_TRUE(dir.ok()) << dir.error().to_string();
  EXPECT_EQ(*dir, t.path() / ".quillhart/tasks");
  {
    auto s = task_store_open_at(*dir);
    EXPECT_EQ(test::sql_query_text(s->get(), "SELECT COUNT(*) FROM tasks"), "0");
    EXPECT_TRUE(sqlite_table_exists(s->get(), "workflow_imports").value());
  }

  ::unsetenv("QUILLHART_HOME");
  dir = task_store_open(quillhart_home_dir());
  ASSERT_TRUE(dir.ok()) << dir.error().to_string();
  auto s = task_store_open_at(*dir);
  EXPECT_EQ(test::sql_query_text(s->get(), "SELECT workspace FROM tasks WHERE id='t1'"), "/w");
  EXPECT_EQ(test::sql_query_text(s->get(), "SELECT source FROM workflow_imports"), legacy.string());
}

}  // namespace
}  // namespace qh
