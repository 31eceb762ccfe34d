/*
 * Creates and cancels automation runs in the task store. queue_automation_run holds one immediate
 * transaction while it confirms the scheduler owner, loads and validates the definition, applies
 * the trigger's own checks, enforces the active-run limits and one active run per automation,
 * takes a pending GitHub event and snapshots the task revision; only after every check passes does
 * it write the schedule advance, the run row and the event reservation, then commit. Refusals
 * travel as AppError payloads that queue_skip_of and queue_owner_changed read back.
 * automation_run_cancel rewrites a run's JSON record under its own transaction.
 */
#include "automations/run_queue.h"

#include "base/never_destroyed.h"
#include "automations/automation_run_json.h"
#include "automations/automation_run_store.h"
#include "automations/automation_store.h"
#include "automations/automation_validation.h"
#include "automations/github_records.h"
#include "task_store/task_revision_store.h"
#include "core/random.h"
#include "store/statement.h"
#include "store/sqlite_db.h"
#include "store/transaction.h"
#include "task_store/task_store.h"

namespace qh {

namespace {

const std::string& select_definition_sql() {
  // Built on first use and held in NeverDestroyed; ?1 is the workspace, ?2 the id, and deleted
  // definitions never match.
  static const NeverDestroyed<std::string> sql(automation_select("WHERE workspace=?1 AND id=?2 AND deleted=0"));
  return *sql;
}

// Carried by the error of a queueing attempt whose owner is no longer the
// store's scheduler.
struct SchedulerOwnerChanged {};

Status check_scheduler_owner(TaskStore& store, std::string_view owner) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), "SELECT owner FROM workflow_scheduler WHERE id=1"));
  QH_TRY_ASSIGN(row, stmt.step());
  // Passes only when the singleton row exists, the caller's owner is non-empty and the stored
  // owner is non-null text equal to it; a missing row, a cleared owner or an empty argument all
  // fail.
  const bool same = row && !owner.empty() && !stmt.column_is_null(0) && stmt.column_if_text(0) == owner;
  if (!same) {
    return AppError("The background scheduler stopped or its owner changed; refresh before queuing work")
        .with_payload(SchedulerOwnerChanged{});
  }
  return ok_status();
}

Result<int64_t> count_active_runs(TaskStore& store) {
  // Counts queued and running runs of every automation in the store, not just one workspace, since
  // the limits are global.
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "SELECT count(*) FROM automation_runs WHERE status IN ('queued','running')"));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return store_no_rows_error();
  return stmt.read_int64(0);
}

// The status column is fixed to 'queued' in the SQL while the full run is also serialized into
// `record`.
Status insert_run(TaskStore& store, const AutomationRun& run, int64_t now, std::string_view owner) {
  std::string record;
  automation_run_to_json(run, record);
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "INSERT INTO automation_runs(id,automation_id,workspace,status,created_at,"
                                         "owner,record) VALUES(?1,?2,?3,'queued',?4,?5,?6)"));
  QH_TRY_STATUS(stmt.bind(run.id, run.automation.id, run.automation.workspace, now, owner, record));
  return stmt.run();
}

Status reserve_event(TaskStore& store, std::string_view event_id, std::string_view run_id) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "UPDATE automation_github_events SET run_id=?2 WHERE id=?1 AND run_id IS NULL"));
  QH_TRY_STATUS(stmt.bind(event_id, run_id));
  QH_TRY_STATUS(stmt.run());
  // Zero changed rows means the event was taken; the error returns before queue_automation_run
  // reaches its commit.
  if (sqlite_changes(store.get()) != 1) return AppError("GitHub event was already reserved");
  return ok_status();
}

Status set_next_run(TaskStore& store, std::string_view automation_id, int64_t next_run_at) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), "UPDATE automations SET next_run_at=?2 WHERE id=?1"));
  QH_TRY_STATUS(stmt.bind(automation_id, next_run_at));
  return stmt.run();
}

}  // namespace

AppError queue_skip_error(QueueSkip skip) {
  static constexpr const char* kMessages[] = {
      "Automation not found",
      "Schedule is no longer due",
      "Automation queue is full; wait for a run to finish",
      "This automation already has a queued or running job",
  };
  // The skip's numeric value indexes the array, so its order must follow the enum: Missing,
  // NotDue, Full, Busy.
  return AppError(kMessages[static_cast<size_t>(skip)]).with_payload(skip);
}

std::optional<QueueSkip> queue_skip_of(const AppError& error) {
  const QueueSkip* skip = error.payload<QueueSkip>();
  return skip ? std::optional<QueueSkip>(*skip) : std::nullopt;
}

bool queue_owner_changed(const AppError& error) { return error.payload<SchedulerOwnerChanged>() != nullptr; }

std::string_view run_trigger_kind_name(RunTriggerKind kind) {
  static constexpr std::string_view kNames[] = {"manual", "schedule", "github"};
  // Indexed by the kind's numeric value, like kMessages above.
  return kNames[static_cast<size_t>(kind)];
}

Result<std::optional<std::pair<std::string, GithubEvent>>> github_event_take_pending(TaskStore& store,
                                                                                     std::string_view automation_id) {
  using Pending = std::optional<std::pair<std::string, GithubEvent>>;
  QH_TRY_ASSIGN(state, github_poll_state_load(store, automation_id));
  // Without poll state there is no generation to match, so there is no pending event.
  if (!state) return Pending();
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "SELECT id,record FROM automation_github_events WHERE automation_id=?1 AND "
                                         "generation=?2 AND run_id IS NULL ORDER BY created_at,rowid LIMIT 1"));
  QH_TRY_STATUS(stmt.bind(automation_id, state->generation));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return Pending();
  QH_TRY_ASSIGN(event_id, stmt.read_text(0));
  QH_TRY_ASSIGN(text, stmt.read_text(1));
  auto event = github_event_from_json(text);
  // An unreadable record is an error naming the event and automation rather than a skipped row.
  if (!event.ok()) {
    return stmt.conversion_error(1, std::move(event).error())
        .context("GitHub event " + event_id + " of automation " + std::string(automation_id) + " is unreadable");
  }
  // Nothing is reserved here; the caller does that with reserve_event inside its own transaction.
  return Pending(std::make_pair(std::move(event_id), std::move(event).value()));
}

Result<AutomationRun> queue_automation_run(TaskStore& store, std::string_view workspace,
                                           std::string_view automation_id, RunTriggerKind trigger,
                                           int64_t expected_version, int64_t now, std::string_view owner) {
  // An immediate transaction takes the write lock at its start, so every check below sees the
  // state the insert will be committed against.
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(store.get()));
  QH_TRY_STATUS(check_scheduler_owner(store, owner));

  auto loaded = automation_query_one(store, select_definition_sql(),
                                     [&](Statement& s) { return s.bind(workspace, automation_id); });
  // The error is taken from `loaded` itself: moving the whole Result into
  // another first makes GCC 12 misread the error's storage as uninitialized.
  if (!loaded.ok()) {
    // A missing or deleted definition becomes the Missing skip; any other store error passes
    // through unchanged.
    if (is_store_no_rows_error(loaded.error())) return queue_skip_error(QueueSkip::Missing);
    return std::move(loaded).error();
  }
  Automation automation = std::move(loaded).value();
  const AutomationConfig& config = automation.config;
  QH_TRY_STATUS(validate_automation_config(config));

  if (trigger == RunTriggerKind::Manual) {
    // Only manual runs compare versions, so a user queues exactly the definition they reviewed;
    // other triggers ignore `expected_version`.
    if (automation.version != expected_version) return AppError("Automation changed; review this run again");
  } else {
    // A disabled automation is NotDue for both schedule and GitHub triggers.
    if (!config.enabled) return queue_skip_error(QueueSkip::NotDue);
    // A scheduled run needs an interval trigger and `now` at or past next_run_at; another
    // scheduler may already have advanced it.
    if (trigger == RunTriggerKind::Schedule &&
        (!std::holds_alternative<IntervalTrigger>(config.trigger) || now < automation.next_run_at)) {
      return queue_skip_error(QueueSkip::NotDue);
    }
  }

  QH_TRY_ASSIGN(active, count_active_runs(store));
  // With two active runs a scheduled trigger gets Full while a manual one can still queue, up to
  // 32.
  const int64_t limit = trigger == RunTriggerKind::Manual ? kActiveRunsManualLimit : kActiveRunsScheduledLimit;
  if (active >= limit) return queue_skip_error(QueueSkip::Full);
  QH_TRY_ASSIGN(busy, automation_active_run_exists(store, automation.id));
  if (busy) return queue_skip_error(QueueSkip::Busy);

  std::optional<std::pair<std::string, GithubEvent>> event;
  if (trigger == RunTriggerKind::Github) {
    if (!std::holds_alternative<GithubTrigger>(config.trigger)) {
      return AppError("This automation has no GitHub watch");
    }
    QH_TRY_ASSIGN(pending, github_event_take_pending(store, automation.id));
    // A GitHub trigger with no unreserved event of the current generation is treated as not due.
    if (!pending) return queue_skip_error(QueueSkip::NotDue);
    event = std::move(pending);
  }

  std::optional<TaskRevision> revision;
  // Only agent executions snapshot a task revision, taken now so the run keeps the revision it was
  // queued with.
  if (const auto* agent = std::get_if<AgentExecution>(&config.execution)) {
    QH_TRY_ASSIGN(snapshot, task_revision_snapshot_load(store, agent->revision_id, workspace));
    QH_TRY_ASSIGN(decoded, task_revision_decode(snapshot));
    revision = std::move(decoded);
  }

  AutomationRun run;
  run.scheduled_at = now;
  std::optional<int64_t> next_run_at;
  if (trigger == RunTriggerKind::Schedule) {
    // automation_schedule_advance supplies scheduled_at, missed_count and the next due time; other
    // triggers keep scheduled_at at now and leave next_run_at untouched.
    const ScheduleAdvance advance = automation_schedule_advance(automation.next_run_at, config.interval_minutes, now);
    run.scheduled_at = advance.scheduled_at;
    run.missed_count = advance.missed_count;
    next_run_at = advance.next_run_at;
  }
  run.id = uuid_v4();
  run.automation = automation;
  run.revision = std::move(revision);
  run.trigger = std::string(run_trigger_kind_name(trigger));
  run.status = std::string(kRunQueued);
  if (event) run.trigger_event = event->second;

  // All writes come after every check, so a refusal leaves nothing written; the reservation goes
  // last and its failure stops the commit.
  if (next_run_at) QH_TRY_STATUS(set_next_run(store, automation.id, *next_run_at));
  QH_TRY_STATUS(insert_run(store, run, now, owner));
  if (event) QH_TRY_STATUS(reserve_event(store, event->first, run.id));
  QH_TRY_STATUS(tx.commit());
  return run;
}

Status automation_run_cancel(TaskStore& store, std::string_view workspace, std::string_view run_id, int64_t now) {
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(store.get()));
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), "SELECT record FROM automation_runs WHERE workspace=?1 AND id=?2"));
  QH_TRY_STATUS(stmt.bind(workspace, run_id));
  QH_TRY_ASSIGN(row, stmt.step());
  // The workspace filter makes a run of another project read as not found.
  if (!row) return AppError("Run not found in this project");
  QH_TRY_ASSIGN(run, automation_run_from_column(stmt, 0, run_id));
  // The read statement is reset before the row is rewritten on the same connection.
  QH_TRY_STATUS(stmt.reset());
  if (run.status == kRunRunning) {
    // A running run keeps its status; only the flag is set and its worker decides when to stop.
    run.cancel_requested = true;
  } else if (run.status == kRunQueued) {
    // A queued run never started, so it is finished on the spot and marked unread for the user.
    run.cancel_requested = true;
    run.status = "cancelled";
    run.finished_at = now;
    run.read = false;
  } else {
    // Any other status is already final, so cancelling it again succeeds and changes nothing.
    return tx.commit();
  }
  QH_TRY_STATUS(automation_run_update_row(store, run));
  return tx.commit();
}

}  // namespace qh
