/*
 * Writes automation definitions, task revisions, scheduler ownership and runs straight into a task
 * store's SQLite tables, and reads runs back. Every value is bound as a statement parameter, and
 * every store call's result is unwrapped by `must`. store_revision writes the revision's task row
 * first, and store_run writes the run's automation when it is not stored yet, so each child row
 * names a row that exists.
 */
#include "support/automation_rows.h"

#include <stdexcept>

#include "automations/automation_json.h"
#include "automations/automation_run_json.h"
#include "automations/automation_run_store.h"
#include "task_store/task_revision_json.h"
#include "core/random.h"
#include "json/writer.h"
#include "store/sqlite_db.h"
#include "store/statement.h"
#include "support/status_checks.h"

namespace qh::test {

namespace {


}  // namespace

TaskStore open_test_store(const std::filesystem::path& store_dir) { return must(task_store_open_at(store_dir)); }

// Each call draws a new random id. next_run_at equals first_run_at, so the first run is due at the
// first scheduled moment; runs then come every 60 minutes, each given 5 minutes.
Automation command_automation(const std::filesystem::path& workspace, std::string program,
                              std::vector<std::string> args) {
  Automation a;
  a.id = uuid_v4();
  a.workspace = workspace.string();
  a.version = 1;
  a.config.name = "Nightly check";
  a.config.execution = CommandExecution{std::move(program), std::move(args)};
  a.config.request = "Check the build";
  a.config.interval_minutes = 60;
  a.config.first_run_at = 1704067200000;
  a.config.timeout_minutes = 5;
  a.config.enabled = true;
  a.config.fork = {ForkPolicy::NewWorktree, ForkCleanup::AlwaysKeep};
  a.next_run_at = 1704067200000;
  return a;
}

// INSERT OR REPLACE means storing the same id again overwrites the row, so a test can store a
// changed config under the same id. The config goes in as JSON text.
void store_automation(TaskStore& store, const Automation& a) {
  auto stmt = must(Statement::prepare(store.get(),
                                      "INSERT OR REPLACE INTO automations(id,workspace,version,config,enabled,"
                                      "next_run_at,deleted) VALUES(?1,?2,?3,?4,?5,?6,?7)"));
  must(stmt.bind_text(1, a.id));
  must(stmt.bind_text(2, a.workspace));
  must(stmt.bind_int64(3, a.version));
  must(stmt.bind_text(4, automation_config_to_json(a.config)));
  // The enabled column copies config.enabled, and both flags are stored as 0 or 1.
  must(stmt.bind_int64(5, a.config.enabled ? 1 : 0));
  must(stmt.bind_int64(6, a.next_run_at));
  must(stmt.bind_int64(7, a.deleted ? 1 : 0));
  must(stmt.run());
}

void store_revision(TaskStore& store, const std::string& workspace, const TaskRevision& r) {
  // INSERT OR IGNORE lets many revisions share one task row. When the task already exists, its
  // workspace is left as it was.
  auto task = must(Statement::prepare(store.get(), "INSERT OR IGNORE INTO tasks(id,workspace) VALUES(?1,?2)"));
  must(task.bind_text(1, r.task_id));
  must(task.bind_text(2, workspace));
  must(task.run());
  JsonWriter w;
  task_revision_write(w, r);
  // The whole revision is serialized here, and the insert below keeps only its `$.config` member
  // through json_extract. The id, version and time go into columns of their own.
  const std::string text = must(std::move(w).finish());
  // The config alone, as the application stores it.
  auto rev = must(Statement::prepare(store.get(),
                                     "INSERT INTO task_revisions(id,task_id,version,created_at,config) "
                                     "VALUES(?1,?2,?3,?4,json_extract(?5,'$.config'))"));
  must(rev.bind_text(1, r.revision_id));
  must(rev.bind_text(2, r.task_id));
  must(rev.bind_int64(3, r.version));
  must(rev.bind_int64(4, r.created_at));
  must(rev.bind_text(5, text));
  must(rev.run());
}

void set_scheduler_owner(TaskStore& store, std::optional<std::string> owner) {
  // The scheduler table holds one row, id 1, which is replaced on every call.
  auto stmt = must(Statement::prepare(store.get(), "INSERT OR REPLACE INTO workflow_scheduler(id,owner) VALUES(1,?1)"));
  // With no owner, the column is bound to NULL.
  must(owner ? stmt.bind_text(1, *owner) : stmt.bind_null(1));
  must(stmt.run());
}

AutomationRun queued_run(const Automation& automation, std::string id) {
  AutomationRun run;
  // An empty `id` means a fresh random one.
  run.id = id.empty() ? uuid_v4() : std::move(id);
  run.automation = automation;
  run.trigger = "manual";
  run.scheduled_at = 1700000000000;
  run.status = "queued";
  return run;
}

void store_run(TaskStore& store, const AutomationRun& run, int64_t created_at) {
  {
    // Checks first because storing the automation again would replace its row, including any
    // version or config a test changed after storing it.
    auto exists = must(Statement::prepare(store.get(), "SELECT 1 FROM automations WHERE id=?1"));
    must(exists.bind_text(1, run.automation.id));
    if (!must(exists.step())) store_automation(store, run.automation);
  }
  std::string record;
  // The record holds the whole run. The id, automation id, workspace and status columns repeat
  // parts of it for queries, and the owner is always kTestOwner.
  automation_run_to_json(run, record);
  auto stmt = must(Statement::prepare(store.get(),
                                      "INSERT INTO automation_runs(id,automation_id,workspace,status,created_at,owner,"
                                      "record) VALUES(?1,?2,?3,?4,?5,?6,?7)"));
  must(stmt.bind_text(1, run.id));
  must(stmt.bind_text(2, run.automation.id));
  must(stmt.bind_text(3, run.automation.workspace));
  must(stmt.bind_text(4, run.status));
  must(stmt.bind_int64(5, created_at));
  must(stmt.bind_text(6, kTestOwner));
  must(stmt.bind_text(7, record));
  must(stmt.run());
}

AutomationRun load_run(TaskStore& store, const std::string& id) { return must(automation_run_load(store, id)); }

// Reads the column rather than the record, so a test can compare it with load_run's status. Throws
// when there is no row with that id.
std::string run_status_column(TaskStore& store, const std::string& id) {
  auto stmt = must(Statement::prepare(store.get(), "SELECT status FROM automation_runs WHERE id=?1"));
  must(stmt.bind_text(1, id));
  if (!must(stmt.step())) throw std::runtime_error("no run " + id);
  return stmt.column_text(0);
}

void exec_sql(TaskStore& store, const std::string& sql) { must(sqlite_exec(store.get(), sql)); }

}  // namespace qh::test
