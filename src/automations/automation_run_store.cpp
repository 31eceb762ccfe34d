/*
 * Reads and writes the JSON record of automation runs in the automation_runs table. Loads go
 * through automation_run_from_column, which reads the record text in place and turns a decoding
 * failure into a conversion error of that column, naming the run. The guarded save works inside
 * one immediate transaction. It reads the stored record, merges the cancel and read flags into the
 * caller's record, and writes status and record together through automation_run_update_row. The
 * summaries query reads a separate summaries table joined by id and empties the output before
 * returning each run.
 */
#include "automations/automation_run_store.h"

#include "automations/automation_run_json.h"
#include "store/sqlite_db.h"
#include "store/row_fields.h"
#include "store/transaction.h"
#include "task_store/task_store.h"

namespace qh {

Status automation_run_update_row(TaskStore& store, const AutomationRun& run) {
  std::string record;
  automation_run_to_json(run, record);
  // Status is kept as its own column beside the record, and queries such as the active-run check
  // filter on it without decoding JSON, so both are written in the same statement.
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), "UPDATE automation_runs SET status=?2,record=?3 WHERE id=?1"));
  QH_TRY_STATUS(stmt.bind(run.id, run.status, record));
  return stmt.run();
}

namespace {

std::string unreadable(std::string_view run_id) { return "Automation run " + std::string(run_id) + " is unreadable"; }

// The record column's text, read in place (records hold megabytes of
// output); a column that is not text is its type error.
Result<std::string_view> record_text(const Statement& row, int index, std::string_view run_id) {
  if (row.column_kind(index) != ColumnKind::Text) {
    auto text = row.read_text(index);
    if (!text.ok()) return std::move(text).error().context(unreadable(run_id));
  }
  return row.column_text_view(index);
}

}  // namespace

Result<AutomationRun> automation_run_from_column(const Statement& row, int index, std::string_view run_id) {
  QH_TRY_ASSIGN(text, record_text(row, index, run_id));
  auto run = automation_run_from_json(text);
  // The decoding error keeps its line and column; conversion_error attaches it to the column
  // index, and the context names the run.
  if (!run.ok()) return row.conversion_error(index, std::move(run).error()).context(unreadable(run_id));
  return run;
}

Status automation_run_check_column(const Statement& row, int index, std::string_view run_id) {
  QH_TRY_ASSIGN(text, record_text(row, index, run_id));
  auto checked = automation_run_check_json(text);
  if (!checked.ok()) return row.conversion_error(index, std::move(checked).error()).context(unreadable(run_id));
  return ok_status();
}

Result<AutomationRun> automation_run_load(TaskStore& store, std::string_view run_id) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), "SELECT record FROM automation_runs WHERE id=?1"));
  QH_TRY_STATUS(stmt.bind(run_id));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return store_no_rows_error();
  return automation_run_from_column(stmt, 0, run_id);
}

Result<RunSaveOutcome> automation_run_save_if_active_noting_cancel(TaskStore& store, AutomationRun& run) {
  // The load, the active check and the update all happen in this one transaction, so no other
  // writer's change can land between the read and the write.
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(store.get()));
  QH_TRY_ASSIGN(stored, automation_run_load(store, run.id));
  // Finished by someone else (cancelled while queued, interrupted, closed by
  // the scheduler): their record stands. The transaction ends unwritten.
  if (!automation_run_status_is_active(stored.status)) return RunSaveOutcome{false, stored.cancel_requested};
  // A cancel requested by either side stays set: caller false and stored true gives true.
  run.cancel_requested = run.cancel_requested || stored.cancel_requested;
  // The read flag survives only when the store had it and the new status is still queued or
  // running; a run moving from running to any other status comes back unread.
  run.read = stored.read && automation_run_status_is_active(run.status);
  QH_TRY_STATUS(automation_run_update_row(store, run));
  QH_TRY_STATUS(tx.commit());
  return RunSaveOutcome{true, stored.cancel_requested};
}

Status automation_run_save_if_active(TaskStore& store, AutomationRun run) {
  // The outcome is dropped; only a failure is passed on.
  QH_TRY_STATUS(automation_run_save_if_active_noting_cancel(store, run));
  return ok_status();
}

Result<std::vector<AutomationRun>> automation_run_summaries_for_workspace(TaskStore& store,
                                                                          std::string_view workspace) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "SELECT s.record,r.id FROM automation_runs r JOIN automation_run_summaries s "
                                         "ON s.id=r.id WHERE r.workspace=?1 ORDER BY r.created_at DESC,r.rowid DESC "
                                         "LIMIT 100"));
  QH_TRY_STATUS(stmt.bind(workspace));
  // Column 1 supplies the run id for error messages, because the record decoded from column 0
  // comes from the summaries table.
  return row_collect(stmt, [](const Statement& row) -> Result<AutomationRun> {
    QH_TRY_ASSIGN(run, automation_run_from_column(row, 0, row.column_as_text(1)));
    // These fields are cleared after decoding, so any output the summary record does carry is not
    // returned.
    run.stdout_text.clear();
    run.stderr_text.clear();
    run.changes.clear();
    return run;
  });
}

}  // namespace qh
