/*
 * Store operations for the scheduler's start, shutdown and work queue. Ownership is one row (id 1)
 * in workflow_scheduler: claiming overwrites it, and releasing clears it only for the matching
 * owner. interrupt_foreign_runs marks other owners' active runs as interrupted and pauses their
 * automations in one immediate transaction. stop_live_conversations stops every live conversation
 * turn with a restart message. The list functions return an owner's queued work oldest first.
 * finish_run_if_active and automation_run_cancel_requested act on a single run.
 */
#include "automations/background/scheduler_store.h"

#include <utility>

#include "automations/automation_run_json.h"
#include "automations/automation_run_store.h"
#include "conversations/conversation_stop.h"
#include "core/clock.h"
#include "json/fast_reader.h"
#include "store/row_fields.h"
#include "store/transaction.h"
#include "task_store/task_store.h"

namespace qh {

namespace {

constexpr std::string_view kInterruptedMessage =
    "The background scheduler stopped before this run finished. Its automation was paused; inspect the retained "
    "worktree before enabling it again.";
constexpr std::string_view kRestartedMessage =
    "Quillhart restarted before this turn finished. Inspect the worktree and send a follow-up to resume its "
    "confirmed thread.";

AppError run_unavailable() { return AppError("Automation run is unavailable"); }

// Column names that both row_select and row_read_all use.
constexpr RowField<QueuedConversation> kConversationColumns[] = {
    row_field<&QueuedConversation::id>("id"),
    row_field<&QueuedConversation::turn>("turn"),
};

Status exec_with_text(TaskStore& store, std::string_view sql, std::string_view text) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), sql));
  QH_TRY_STATUS(stmt.bind(text));
  return stmt.run();
}

}  // namespace

Status release_scheduler_owner(TaskStore& store, std::string_view owner) {
  // Clears the row only while `owner` still holds it, so a scheduler that lost ownership leaves
  // the new owner's claim alone.
  return exec_with_text(store, "UPDATE workflow_scheduler SET owner=NULL WHERE id=1 AND owner=?1", owner);
}

Status claim_scheduler_owner(TaskStore& store, std::string_view owner) {
  // An upsert that replaces whatever owner is recorded, so the caller takes over unconditionally.
  return exec_with_text(store,
                        "INSERT INTO workflow_scheduler(id,owner) VALUES(1,?1)\n"
                        "             ON CONFLICT(id) DO UPDATE SET owner=excluded.owner",
                        owner);
}

Result<int64_t> interrupt_foreign_runs(TaskStore& store, int64_t now_ms, std::string_view owner) {
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(store.get()));
  std::vector<AutomationRun> runs;
  {
    // In SQL `owner<>?1` is not true for a NULL owner, so runs without an owner are not selected.
    QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), "SELECT record FROM automation_runs WHERE owner<>?1 AND "
                                                        "status IN ('queued','running')"));
    QH_TRY_STATUS(stmt.bind(owner));
    // A record that does not decode fails the whole call before any run is updated.
    QH_TRY_ASSIGN(read, row_collect(stmt, [](const Statement& row) {
                    return automation_run_from_column(row, 0, "of an earlier scheduler");
                  }));
    runs = std::move(read);
  }
  // Both statements are prepared once and reset before each binding.
  QH_TRY_ASSIGN(update_run, Statement::prepare(store.get(),
                                               "UPDATE automation_runs SET status='interrupted',record=?2 WHERE id=?1"));
  QH_TRY_ASSIGN(pause, Statement::prepare(store.get(), "UPDATE automations SET enabled=0,version=version+1 WHERE id=?1"));
  std::string record;
  // An automation with two foreign active runs is paused twice, so its version rises by 2.
  for (AutomationRun& run : runs) {
    run.status = "interrupted";
    run.finished_at = now_ms;
    run.error = std::string(kInterruptedMessage);
    record.clear();
    automation_run_to_json(run, record);
    QH_TRY_STATUS(update_run.reset());
    QH_TRY_STATUS(update_run.bind(run.id, record));
    QH_TRY_STATUS(update_run.run());
    QH_TRY_STATUS(pause.reset());
    QH_TRY_STATUS(pause.bind(run.automation.id));
    QH_TRY_STATUS(pause.run());
  }
  QH_TRY_STATUS(tx.commit());
  // The number of runs marked interrupted. It is zero when none matched.
  return static_cast<int64_t>(runs.size());
}

Status stop_live_conversations(TaskStore& store) {
  std::vector<QueuedConversation> live;
  {
    // Queued, starting, running and waiting count as live.
    QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), row_select(kConversationColumns,
                                                                   "FROM conversations WHERE status IN "
                                                                   "('queued','starting','running','waiting')")));
    QH_TRY_ASSIGN(rows, row_read_all(stmt, kConversationColumns));
    live = std::move(rows);
  }
  for (const QueuedConversation& c : live) {
    // The first failure stops the loop. Turns stopped before it are not undone here.
    QH_TRY_STATUS(conversation_stop_turn(store, c.id, c.turn, kRestartedMessage));
  }
  return ok_status();
}

Result<std::vector<QueuedConversation>> list_queued_conversations(TaskStore& store, std::string_view owner) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), row_select(kConversationColumns,
                                                                 "FROM conversations WHERE owner=?1 AND "
                                                                 "status='queued' ORDER BY updated_at,rowid")));
  QH_TRY_STATUS(stmt.bind(owner));
  return row_read_all(stmt, kConversationColumns);
}

Result<std::vector<std::string>> list_queued_runs(TaskStore& store, std::string_view owner) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), "SELECT id FROM automation_runs WHERE owner=?1 AND "
                                                      "status='queued' ORDER BY created_at,rowid LIMIT 32"));
  QH_TRY_STATUS(stmt.bind(owner));
  return row_collect(stmt, [](const Statement& row) { return row.read_text(0); });
}

Status finish_run_if_active(TaskStore& store, std::string_view run_id, std::string_view message) {
  auto loaded = automation_run_load(store, run_id);
  // The error is taken from `loaded` itself: moving the whole Result into
  // another first makes GCC 12 misread the error's storage as uninitialized.
  if (!loaded.ok()) {
    // A missing run becomes "Automation run is unavailable". Other load errors pass through.
    if (is_store_no_rows_error(loaded.error())) return run_unavailable();
    return std::move(loaded).error();
  }
  AutomationRun run = std::move(loaded).value();
  // A run that has already finished is left as it is, and the call succeeds.
  if (!automation_run_status_is_active(run.status)) return ok_status();
  // A requested cancel ends as "cancelled", anything else as "failed".
  run.status = run.cancel_requested ? "cancelled" : "failed";
  run.finished_at = clock_now_ms();
  run.error = std::string(message);
  return automation_run_save_if_active(store, std::move(run));
}

Result<bool> automation_run_cancel_requested(TaskStore& store, std::string_view run_id) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), "SELECT record FROM automation_runs WHERE id=?1"));
  QH_TRY_STATUS(stmt.bind(run_id));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return run_unavailable();
  const std::string context = "Automation run " + std::string(run_id) + " is unreadable";
  // A record that is not text is reported through read_text's error, with the run named in the
  // context.
  if (stmt.column_kind(0) != ColumnKind::Text) return stmt.read_text(0).error().context(context);
  auto flag = json_member_bool(stmt.column_text_view(0), "cancelRequested");
  if (!flag.ok()) {
    return stmt.conversion_error(0, std::move(flag).error()).context(context);
  }
  // A record without cancelRequested counts as false.
  return flag->value_or(false);
}

}  // namespace qh
