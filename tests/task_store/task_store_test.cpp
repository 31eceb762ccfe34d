#include "task_store/task_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "store/sqlite_db.h"
#include "store/statement.h"
#include "support/sql_text.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::set<std::string> names_of(sqlite3* db, const char* type) {
  auto stmt = Statement::prepare(db, std::string("SELECT name FROM sqlite_master WHERE type='") + type +
                                         "' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  std::set<std::string> out;
  while (stmt->step().value()) out.insert(stmt->column_text(0));
  return out;
}

Status exec(sqlite3* db, const std::string& sql) { return sqlite_exec(db, sql); }

TEST(TaskStore, FreshOpenCreatesTheWholeSchema) {
  TempDir t;
  auto store = task_store_open_at(t.path() / "home/tasks");
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  EXPECT_EQ(test::file_mode(t.path() / "home/tasks"), 0700u);
  EXPECT_EQ(test::file_mode(t.path() / "home/tasks/tasks.sqlite3"), 0600u);
  EXPECT_EQ(store->dir, t.path() / "home/tasks");
  EXPECT_EQ(names_of(store->get(), "table"),
            (std::set<std::string>{"tasks", "task_revisions", "task_runs", "task_native_sessions", "automations",
                                   "automation_runs", "automation_run_summaries", "automation_github_polls",
                                   "automation_github_events", "automation_github_runtime", "conversations",
                                   "conversation_answers", "workflow_scheduler"}));
  EXPECT_EQ(names_of(store->get(), "index"),
            (std::set<std::string>{"tasks_workspace", "runs_revision", "automations_due", "automation_runs_workspace",
                                   "automation_single_active", "automation_runs_queued", "automation_github_pending",
                                   "conversations_workspace"}));
  EXPECT_EQ(names_of(store->get(), "trigger"),
            (std::set<std::string>{"automation_summary_insert", "automation_summary_update"}));
  EXPECT_EQ(test::sql_query_text(store->get(), "SELECT id || ',' || not_before FROM automation_github_runtime"), "1,0");
  EXPECT_EQ(test::sql_query_text(store->get(), "SELECT COUNT(*) FROM workflow_scheduler"), "0");
  EXPECT_EQ(test::sql_query_text(store->get(), "PRAGMA foreign_keys"), "1");
  EXPECT_FALSE(sqlite_table_exists(store->get(), "task_worktrees").value());
  EXPECT_TRUE(sqlite_table_exists(store->get(), "tasks").value());
}

TEST(TaskStore, ReopeningChangesNothingButTheModes) {
  TempDir t;
  fs::path dir = t.path() / "tasks";
  {
    auto store = task_store_open_at(dir);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(exec(store->get(), "UPDATE automation_github_runtime SET not_before=99").ok());
    ASSERT_TRUE(exec(store->get(), "INSERT INTO tasks VALUES('t','/w')").ok());
  }
  ::chmod((dir / "tasks.sqlite3").c_str(), 0644);
  ::chmod(dir.c_str(), 0755);
  auto again = task_store_open_at(dir);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(test::file_mode(dir / "tasks.sqlite3"), 0600u);
  EXPECT_EQ(test::file_mode(dir), 0700u);
  EXPECT_EQ(test::sql_query_text(again->get(), "SELECT not_before FROM automation_github_runtime"), "99");
  EXPECT_EQ(test::sql_query_text(again->get(), "SELECT workspace FROM tasks"), "/w");
}

TEST(TaskStore, RefusesLinksAndOddFiles) {
  TempDir t;
  fs::create_directories(t.path() / "real");
  fs::create_directory_symlink(t.path() / "real", t.path() / "linked");
  auto r = task_store_open_at(t.path() / "linked");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Task storage must be a real directory");

  ASSERT_TRUE(task_store_open_at(t.path() / "valid").ok());
  fs::create_directories(t.path() / "odd");
  fs::create_symlink(t.path() / "valid/tasks.sqlite3", t.path() / "odd/tasks.sqlite3");
  r = task_store_open_at(t.path() / "odd");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Task database must be a regular file");
  EXPECT_TRUE(fs::is_symlink(t.path() / "odd/tasks.sqlite3"));

  fs::create_directories(t.path() / "dir/tasks.sqlite3");
  r = task_store_open_at(t.path() / "dir");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Task database must be a regular file");

  // A file that is not a database is SQLite's error, and stays untouched.
  t.write("junk/tasks.sqlite3", "this is not a database, not even close to one......................");
  r = task_store_open_at(t.path() / "junk");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(test::read_all(t.path() / "junk/tasks.sqlite3"),
            "this is not a database, not even close to one......................");
}

class TaskStoreRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = task_store_open_at(t.path() / "tasks");
    ASSERT_TRUE(s.ok());
    store = std::move(*s);
    ASSERT_TRUE(exec(db(), "INSERT INTO automations(id,workspace,version,config,enabled,next_run_at) "
                           "VALUES('a1','/w',1,'{}',1,0)")
                    .ok());
  }
  sqlite3* db() { return store.get(); }
  Status insert_run(const std::string& id, const std::string& status) {
    return exec(db(), "INSERT INTO automation_runs(id,automation_id,workspace,status,created_at,owner,record) "
                      "VALUES('" + id + "','a1','/w','" + status +
                          "',1,'o','{\"id\":\"" + id + "\",\"stdout\":\"lots\",\"stderr\":\"more\",\"changes\":\"diff\","
                          "\"n\":1}')");
  }
  TempDir t;
  TaskStore store;
};

TEST_F(TaskStoreRuns, SummariesFollowTheRunRecord) {
  ASSERT_TRUE(insert_run("r1", "queued").ok());
  EXPECT_EQ(test::sql_query_text(db(), "SELECT record FROM automation_run_summaries WHERE id='r1'"),
            "{\"id\":\"r1\",\"stdout\":\"\",\"stderr\":\"\",\"changes\":\"\",\"n\":1}");
  // A status change alone leaves the summary as it was.
  ASSERT_TRUE(exec(db(), "UPDATE automation_run_summaries SET record='marker' WHERE id='r1'").ok());
  ASSERT_TRUE(exec(db(), "UPDATE automation_runs SET status='running' WHERE id='r1'").ok());
  EXPECT_EQ(test::sql_query_text(db(), "SELECT record FROM automation_run_summaries WHERE id='r1'"), "marker");
  ASSERT_TRUE(exec(db(), "UPDATE automation_runs SET record='{\"stdout\":\"x\",\"n\":2}' WHERE id='r1'").ok());
  EXPECT_EQ(test::sql_query_text(db(), "SELECT record FROM automation_run_summaries WHERE id='r1'"),
            "{\"stdout\":\"\",\"n\":2,\"stderr\":\"\",\"changes\":\"\"}");
  ASSERT_TRUE(exec(db(), "DELETE FROM automation_runs WHERE id='r1'").ok());
  EXPECT_EQ(test::sql_query_text(db(), "SELECT COUNT(*) FROM automation_run_summaries"), "0");
}

TEST_F(TaskStoreRuns, MissingSummariesAreBackFilledOnOpen) {
  ASSERT_TRUE(insert_run("r1", "done").ok());
  ASSERT_TRUE(exec(db(), "DELETE FROM automation_run_summaries").ok());
  auto again = task_store_open_at(t.path() / "tasks");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(test::sql_query_text(again->get(), "SELECT json_extract(record,'$.stdout') FROM automation_run_summaries"), "");
  EXPECT_EQ(test::sql_query_text(again->get(), "SELECT json_extract(record,'$.n') FROM automation_run_summaries"), "1");
}

TEST_F(TaskStoreRuns, OneActiveRunPerAutomation) {
  ASSERT_TRUE(insert_run("r1", "queued").ok());
  EXPECT_FALSE(insert_run("r2", "queued").ok());
  EXPECT_FALSE(insert_run("r3", "running").ok());
  EXPECT_TRUE(insert_run("r4", "succeeded").ok());
  ASSERT_TRUE(exec(db(), "UPDATE automation_runs SET status='failed' WHERE id='r1'").ok());
  EXPECT_TRUE(insert_run("r5", "running").ok());
}

TEST_F(TaskStoreRuns, ForeignKeysAreEnforced) {
  EXPECT_FALSE(exec(db(), "INSERT INTO task_revisions VALUES('v','no-such-task',1,0,'{}')").ok());
  EXPECT_FALSE(exec(db(), "INSERT INTO automation_runs(id,automation_id,workspace,status,created_at,owner,record) "
                          "VALUES('r','nope','/w','queued',1,'o','{}')")
                   .ok());
}

TEST(RunnerLock, OneOwnerPerStoreDirectory) {
  TempDir t;
  auto first = acquire_automation_runner_lock(t.path());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(test::file_mode(t.path() / "automation-runner.lock"), 0600u);
  auto second = acquire_automation_runner_lock(t.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "Another Quillhart process owns the automation runner");
  first->release();
  EXPECT_TRUE(acquire_automation_runner_lock(t.path()).ok());

  TempDir u;
  fs::create_directories(u.path() / "automation-runner.lock");
  auto odd = acquire_automation_runner_lock(u.path());
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message(), "Runner lock must be a regular file");
}

TEST(RunnerLock, HeldAcrossProcesses) {
  TempDir t;
  auto held = acquire_automation_runner_lock(t.path());
  ASSERT_TRUE(held.ok());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto other = acquire_automation_runner_lock(t.path());
    ::_exit(!other.ok() && other.error().message() == "Another Quillhart process owns the automation runner" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace qh
