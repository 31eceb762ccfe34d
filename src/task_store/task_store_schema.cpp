/*
 * Holds the task store's schema as SQL batches run on every open, each statement made repeatable
 * by IF NOT EXISTS, OR IGNORE or NOT EXISTS guards. The six batches in kTaskStoreSchemaBatches are
 * ordered so that referenced tables are created before the tables that refer to them. The import
 * bookkeeping and task_worktrees are kept apart and run only by task_store_open and
 * task_worktrees_create_table. Run summaries are kept up by triggers, so writers only touch
 * automation_runs.
 */
#include "task_store/task_store_schema.h"

namespace qh {

namespace {

// A run's listing copy: the bulky output members emptied.
#define QH_RUN_SUMMARY(rec) "json_set(" rec ", '$.stdout', '', '$.stderr', '', '$.changes', '')"

// The first batch turns foreign keys on for the connection. UNIQUE(task_id, version) allows one
// revision per version number of a task.
constexpr std::string_view kTasks = R"sql(
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS tasks(
  id TEXT PRIMARY KEY,
  workspace TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS task_revisions(
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES tasks(id),
  version INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  config TEXT NOT NULL,
  UNIQUE(task_id, version)
);
CREATE TABLE IF NOT EXISTS task_runs(
  id TEXT PRIMARY KEY,
  revision_id TEXT NOT NULL REFERENCES task_revisions(id),
  session_id TEXT NOT NULL UNIQUE,
  request TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  finished_at INTEGER,
  exit_code INTEGER,
  error TEXT
);
CREATE INDEX IF NOT EXISTS tasks_workspace ON tasks(workspace);
CREATE INDEX IF NOT EXISTS runs_revision ON task_runs(revision_id);
)sql";

// One row per run, keyed by that run; resume_of also refers to a run.
constexpr std::string_view kNativeSessions = R"sql(
CREATE TABLE IF NOT EXISTS task_native_sessions(
  run_id TEXT PRIMARY KEY REFERENCES task_runs(id),
  binding_token TEXT,
  native_session TEXT,
  resume_of TEXT REFERENCES task_runs(id),
  diagnostic TEXT
);
)sql";

// QH_RUN_SUMMARY expands by literal concatenation, so the triggers store for instance
// json_set(NEW.record, '$.stdout', '', '$.stderr', '', '$.changes', ''). The insert trigger and
// the trigger on updates of record keep a summary per run, the cascading key drops it with its
// run, and the backfill INSERT adds one on each open for runs that lack it. The partial unique
// index allows at most one queued or running run per automation.
constexpr std::string_view kAutomations = R"sql(
CREATE TABLE IF NOT EXISTS automations(
  id TEXT PRIMARY KEY,
  workspace TEXT NOT NULL,
  version INTEGER NOT NULL,
  config TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  next_run_at INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS automation_runs(
  id TEXT PRIMARY KEY,
  automation_id TEXT NOT NULL REFERENCES automations(id),
  workspace TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  owner TEXT NOT NULL,
  record TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS automations_due ON automations(enabled, next_run_at);
CREATE INDEX IF NOT EXISTS automation_runs_workspace ON automation_runs(workspace, created_at);
CREATE TABLE IF NOT EXISTS automation_run_summaries(
  id TEXT PRIMARY KEY REFERENCES automation_runs(id) ON DELETE CASCADE,
  record TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS automation_summary_insert AFTER INSERT ON automation_runs BEGIN
  INSERT OR REPLACE INTO automation_run_summaries(id, record) VALUES (NEW.id, )sql" QH_RUN_SUMMARY("NEW.record") R"sql();
END;
CREATE TRIGGER IF NOT EXISTS automation_summary_update AFTER UPDATE OF record ON automation_runs BEGIN
  INSERT OR REPLACE INTO automation_run_summaries(id, record) VALUES (NEW.id, )sql" QH_RUN_SUMMARY("NEW.record") R"sql();
END;
INSERT INTO automation_run_summaries(id, record)
  SELECT r.id, )sql" QH_RUN_SUMMARY("r.record") R"sql( FROM automation_runs r
  WHERE NOT EXISTS (SELECT 1 FROM automation_run_summaries s WHERE s.id = r.id);
CREATE UNIQUE INDEX IF NOT EXISTS automation_single_active ON automation_runs(automation_id)
  WHERE status IN ('queued', 'running');
CREATE INDEX IF NOT EXISTS automation_runs_queued ON automation_runs(owner, created_at)
  WHERE status = 'queued';
)sql";

// automation_github_runtime has a single row, id 1, inserted with not_before 0 only when absent;
// the legacy import raises its value and adds no rows. Events are unique per automation,
// generation and event key.
constexpr std::string_view kGithub = R"sql(
CREATE TABLE IF NOT EXISTS automation_github_polls(
  automation_id TEXT PRIMARY KEY REFERENCES automations(id),
  record TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS automation_github_events(
  id TEXT PRIMARY KEY,
  automation_id TEXT NOT NULL REFERENCES automations(id),
  generation TEXT NOT NULL,
  event_key TEXT NOT NULL,
  record TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  run_id TEXT REFERENCES automation_runs(id),
  UNIQUE(automation_id, generation, event_key)
);
CREATE INDEX IF NOT EXISTS automation_github_pending
  ON automation_github_events(automation_id, generation, run_id, created_at);
CREATE TABLE IF NOT EXISTS automation_github_runtime(
  id INTEGER PRIMARY KEY CHECK(id = 1),
  not_before INTEGER NOT NULL
);
INSERT OR IGNORE INTO automation_github_runtime(id, not_before) VALUES (1, 0);
)sql";

// conversation_answers is keyed by conversation, turn and request id, so each request in a turn
// has at most one answer.
constexpr std::string_view kConversations = R"sql(
CREATE TABLE IF NOT EXISTS conversations(
  id TEXT PRIMARY KEY,
  workspace TEXT NOT NULL,
  turn INTEGER NOT NULL,
  owner TEXT NOT NULL,
  status TEXT NOT NULL,
  cancelled INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  record TEXT NOT NULL,
  summary TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS conversations_workspace ON conversations(workspace, updated_at);
CREATE TABLE IF NOT EXISTS conversation_answers(
  conversation_id TEXT NOT NULL REFERENCES conversations(id),
  turn INTEGER NOT NULL,
  request_id TEXT NOT NULL,
  answer TEXT NOT NULL,
  PRIMARY KEY(conversation_id, turn, request_id)
);
)sql";

// A single-row table, its id fixed at 1 by the CHECK.
constexpr std::string_view kScheduler = R"sql(
CREATE TABLE IF NOT EXISTS workflow_scheduler(
  id INTEGER PRIMARY KEY CHECK(id = 1),
  owner TEXT
);
)sql";

#undef QH_RUN_SUMMARY

}  // namespace

const std::array<std::string_view, 6> kTaskStoreSchemaBatches = {kTasks,  kNativeSessions, kAutomations,
                                                                  kGithub, kConversations, kScheduler};

// Run only by task_store_open. workflow_imports holds one fingerprint per older-store source, and
// workflow_artifacts one root per kind and id.
const std::string_view kTaskStoreImportBookkeeping = R"sql(
CREATE TABLE IF NOT EXISTS workflow_imports(
  source TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workflow_artifacts(
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  root TEXT NOT NULL,
  PRIMARY KEY(kind, id)
);
)sql";

// Created only through task_worktrees_create_table, outside the schema batches.
const std::string_view kTaskWorktreesTable = R"sql(
CREATE TABLE IF NOT EXISTS task_worktrees(
  id TEXT PRIMARY KEY,
  workspace TEXT NOT NULL,
  worktree TEXT,
  status TEXT NOT NULL,
  record TEXT NOT NULL
);
)sql";

}  // namespace qh
