/*
 * Turns due automations into queued runs and picks the next GitHub watch to check, pausing
 * automations whose own failures would recur. Two fixed queries feed queue_candidates, which calls
 * queue_automation_run for each candidate. Refusals that queue_skip_of recognizes are logged and
 * skipped. Failures that scheduler_error_pauses_automation assigns to one automation disable it
 * through pause_automation and are reported in `paused`. Any other error ends the pass.
 * select_due_github_watch first checks the back-off row, then reads the earliest due watch again
 * and again until one decodes with a durable cursor or none is left.
 */
#include "automations/background/scheduler_queue.h"

#include <fmt/format.h>
#include <utility>

#include "base/never_destroyed.h"
#include "automations/automation_store.h"
#include "automations/github_records.h"
#include "automations/run_queue.h"
#include "core/text.h"
#include "logging/logging.h"
#include "store/row_fields.h"
#include "store/sqlite_db.h"
#include "store/transaction.h"
#include "task_store/task_store.h"

namespace qh {

namespace {

// A trigger with no kind counts as an interval. The NOT EXISTS clause leaves out automations that
// already have a queued or running run, so this pass never gives one automation a second active
// run. LIMIT 2 caps each pass.
constexpr std::string_view kDueIntervalSql =
    "SELECT id,workspace FROM automations a WHERE enabled=1 AND deleted=0 AND "
    "COALESCE(json_extract(config,'$.trigger.kind'),'interval')='interval' AND next_run_at<=?1 AND NOT "
    "EXISTS(SELECT 1 FROM automation_runs r WHERE r.automation_id=a.id AND r.status IN ('queued','running')) ORDER "
    "BY next_run_at,rowid LIMIT 2";

// Takes no parameter, so select_candidates gets nullopt and binds nothing. Due here means an event
// with no run (run_id IS NULL) whose generation equals the poll record's current one. next_run_at
// only sets the order.
constexpr std::string_view kDueGithubSql =
    "SELECT a.id,a.workspace FROM automations a JOIN automation_github_polls p ON p.automation_id=a.id WHERE "
    "a.enabled=1 AND a.deleted=0 AND EXISTS(SELECT 1 FROM automation_github_events e WHERE e.automation_id=a.id "
    "AND e.generation=json_extract(p.record,'$.generation') AND e.run_id IS NULL) AND NOT EXISTS(SELECT 1 FROM "
    "automation_runs r WHERE r.automation_id=a.id AND r.status IN ('queued','running')) ORDER BY "
    "a.next_run_at,a.rowid LIMIT 2";

// Built on the first call and then reused. LIMIT 1 because next_due_watch_row reads a single row.
const std::string& due_watch_sql() {
  static const NeverDestroyed<std::string> sql(automation_select(
      "WHERE enabled=1 AND deleted=0 AND json_extract(config,'$.trigger.kind')='github' AND next_run_at<=?1 ORDER BY "
      "next_run_at,rowid LIMIT 1"));
  return *sql;
}

struct Candidate {
  std::string id;
  std::string workspace;
};

// Matched by name to the `id` and `workspace` columns that both candidate queries select.
constexpr RowField<Candidate> kCandidateColumns[] = {
    row_field<&Candidate::id>("id"),
    row_field<&Candidate::workspace>("workspace"),
};

Result<std::vector<Candidate>> select_candidates(TaskStore& store, std::string_view sql, std::optional<int64_t> now) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), sql));
  // Only kDueIntervalSql has ?1, so a missing `now` binds nothing.
  if (now) QH_TRY_STATUS(stmt.bind(*now));
  return row_read_all(stmt, kCandidateColumns);
}

// A failure that belongs to one automation pauses it; any other ends the
// caller.
Status pause_or_fail(TaskStore& store, std::string automation_id, AppError error,
                     std::vector<PausedAutomation>& paused) {
  // A SQLite failure or a change of owner is returned as it is, so the caller stops.
  if (!scheduler_error_pauses_automation(error)) return error;
  // The pause is committed before the automation is reported. If pausing fails, that error ends
  // the pass.
  QH_TRY_STATUS(pause_automation(store, automation_id));
  paused.push_back({std::move(automation_id), std::move(error)});
  return ok_status();
}

Result<DueQueueing> queue_candidates(TaskStore& store, std::string_view sql, std::optional<int64_t> bind_now,
                                     RunTriggerKind trigger, int64_t now_ms, std::string_view owner) {
  QH_TRY_ASSIGN(candidates, select_candidates(store, sql, bind_now));
  DueQueueing out;
  for (Candidate& c : candidates) {
    auto run = queue_automation_run(store, c.workspace, c.id, trigger, 0, now_ms, owner);
    if (run.ok()) {
      out.queued.push_back(std::move(run).value());
      continue;
    }
    // Normal refusals are only logged at debug level and neither pause nor fail.
    if (queue_skip_of(run.error())) {
      log_record(LogLevel::Debug, "scheduler: automation " + c.id + " not queued: " + run.error().to_string());
      continue;
    }
    // An error that does not pause returns at once, so later candidates are not tried.
    QH_TRY_STATUS(pause_or_fail(store, std::move(c.id), std::move(run).error(), out.paused));
  }
  return out;
}

// The first due watch, or nothing; an automation that cannot be decoded or
// has no watch state is the error of its id.
struct WatchRow {
  std::string id;
  // Kept as a Result so that a row that fails to decode still carries its id for pausing.
  Result<Automation> automation;
};

Result<std::optional<WatchRow>> next_due_watch_row(TaskStore& store, int64_t now_ms) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), due_watch_sql()));
  QH_TRY_STATUS(stmt.bind(now_ms));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return std::optional<WatchRow>();
  // The id is read before decoding, so a faulty row can still be named and paused.
  QH_TRY_ASSIGN(id, stmt.read_text(0));
  return std::optional<WatchRow>(WatchRow{std::move(id), automation_from_row(stmt)});
}

}  // namespace

// A nonzero SQLite result code means a store failure, so the scheduler stops. A zero code that is
// not an owner change pauses the one automation.
bool scheduler_error_pauses_automation(const AppError& error) {
  return sqlite_result_code(error) == 0 && !queue_owner_changed(error);
}

Status pause_automation(TaskStore& store, std::string_view automation_id) {
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(store.get()));
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), "UPDATE automations SET enabled=0,version=version+1 WHERE id=?1"));
  QH_TRY_STATUS(stmt.bind(automation_id));
  QH_TRY_STATUS(stmt.run());
  return tx.commit();
}

std::string paused_automation_line(const PausedAutomation& paused) {
  return error_line("quillhart scheduler",
                    fmt::format("paused automation {}: {}", paused.automation_id, paused.error.to_string()));
}

Result<DueQueueing> queue_due_interval_automations(TaskStore& store, int64_t now_ms, std::string_view owner) {
  return queue_candidates(store, kDueIntervalSql, now_ms, RunTriggerKind::Schedule, now_ms, owner);
}

Result<DueQueueing> queue_due_github_automations(TaskStore& store, int64_t now_ms, std::string_view owner) {
  return queue_candidates(store, kDueGithubSql, std::nullopt, RunTriggerKind::Github, now_ms, owner);
}

Result<DueWatchSelection> select_due_github_watch(TaskStore& store, int64_t now_ms) {
  DueWatchSelection out;
  {
    // The back-off lives in the single row with id 1. A missing row is an error, not "not due".
    QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), "SELECT not_before FROM automation_github_runtime WHERE id=1"));
    QH_TRY_ASSIGN(row, stmt.step());
    if (!row) return store_no_rows_error();
    QH_TRY_ASSIGN(not_before, stmt.read_int64(0));
    // During back-off the result is empty: no due watch and nothing paused.
    if (now_ms < not_before) return out;
  }
  // Each faulty watch is paused, so the walk ends: paused ones are no
  // longer selected.
  for (;;) {
    QH_TRY_ASSIGN(row, next_due_watch_row(store, now_ms));
    if (!row) return out;
    if (!row->automation.ok()) {
      QH_TRY_STATUS(pause_or_fail(store, std::move(row->id), std::move(row->automation).error(), out.paused));
      continue;
    }
    auto state = github_poll_state_load(store, row->id);
    // A state that loads but is absent is turned into an error, so it is paused like a decode
    // failure.
    if (state.ok() && !state->has_value()) state = AppError("GitHub watch has no durable cursor");
    if (!state.ok()) {
      QH_TRY_STATUS(pause_or_fail(store, std::move(row->id), std::move(state).error(), out.paused));
      continue;
    }
    // `**state` unwraps both the Result and the optional that github_poll_state_load returns.
    out.due = DueWatch{std::move(row->automation).value(), std::move(**state)};
    return out;
  }
}

}  // namespace qh
