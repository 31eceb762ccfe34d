/*
 * Keeps a GitHub watch's durable state in the task store: events keyed per watch generation, the
 * poll state row, the definition's next check time and the shared rate-limit row. Both recorders
 * first raise the rate-limit row, then open an immediate transaction and reread the definition and
 * poll state. They return without committing when these no longer match the check. A pause raises
 * the definition's version and a reset starts a new generation, which is how older checks come to
 * count as stale.
 */
#include "automations/runner/github_poll_store.h"

#include <algorithm>
#include <limits>

#include "automations/automation_store.h"
#include "automations/github_records.h"
#include "core/clock.h"
#include "core/random.h"
#include "core/saturating.h"
#include "redact/redact.h"
#include "store/statement.h"
#include "store/transaction.h"
#include "task_store/task_store.h"

namespace qh {

namespace {

// Stored as the watch error when a check stops at the pending cap; that check keeps the old
// cursor.
constexpr std::string_view kPendingCapNotice =
    "100 GitHub events are waiting. Further updates remain at the current cursor until pending runs drain.";
constexpr std::string_view kPausedSentence = " Watch paused. Resolve the error, then reload and enable it to retry.";
constexpr std::string_view kRetrySentence = " Will retry with backoff.";

const GithubWatch* watch_of(const Automation& automation) {
  const auto* trigger = std::get_if<GithubTrigger>(&automation.config.trigger);
  return trigger ? &trigger->watch : nullptr;
}

int64_t interval_ms(const Automation& automation) {
  return static_cast<int64_t>(automation.config.interval_minutes) * kMinuteMs;
}

// Raises the data home's earliest next check; never lowers it.
Status raise_not_before(TaskStore& store, int64_t at) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "UPDATE automation_github_runtime SET not_before=max(not_before,?1) WHERE id=1"));
  QH_TRY_STATUS(stmt.bind(at));
  return stmt.run();
}

// True only while the row keeps this version and is enabled and undeleted; a save or a pause
// raises the version, so a check begun before it is stale. EXISTS always yields a row, so an empty
// step is a store error.
Result<bool> definition_current(TaskStore& store, const Automation& automation) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "SELECT EXISTS(SELECT 1 FROM automations WHERE id=?1 AND version=?2 AND "
                                         "enabled=1 AND deleted=0)"));
  QH_TRY_STATUS(stmt.bind(automation.id, automation.version));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return store_no_rows_error();
  QH_TRY_ASSIGN(exists, stmt.read_int64(0));
  return exists != 0;
}

// Only events no run has claimed (run_id NULL) in this generation count toward the cap.
Result<int64_t> pending_count(TaskStore& store, std::string_view automation_id, std::string_view generation) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "SELECT count(*) FROM automation_github_events WHERE automation_id=?1 AND "
                                         "generation=?2 AND run_id IS NULL"));
  QH_TRY_STATUS(stmt.bind(automation_id, generation));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return store_no_rows_error();
  return stmt.read_int64(0);
}

// A key already stored in this generation is skipped, whether or not a run has taken it.
Result<bool> event_stored(TaskStore& store, std::string_view automation_id, std::string_view generation,
                          std::string_view key) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "SELECT EXISTS(SELECT 1 FROM automation_github_events WHERE automation_id=?1 "
                                         "AND generation=?2 AND event_key=?3)"));
  QH_TRY_STATUS(stmt.bind(automation_id, generation, key));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return store_no_rows_error();
  QH_TRY_ASSIGN(exists, stmt.read_int64(0));
  return exists != 0;
}

Status insert_event(TaskStore& store, std::string_view automation_id, std::string_view generation,
                    const GithubEvent& event, int64_t now) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "INSERT INTO automation_github_events(id,automation_id,generation,event_key,"
                                         "record,created_at) VALUES(?1,?2,?3,?4,?5,?6)"));
  QH_TRY_STATUS(stmt.bind(uuid_v4(), automation_id, generation, event.key, github_event_to_json(event), now));
  return stmt.run();
}

// A pause disables the definition and raises its version in one statement, so a worker started for
// the old version does nothing and a recorder still running finds it stale.
Status set_next_check(TaskStore& store, std::string_view automation_id, int64_t next_run_at, bool pause) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "UPDATE automations SET next_run_at=?2,enabled=CASE WHEN ?3 THEN 0 ELSE "
                                         "enabled END,version=version+CASE WHEN ?3 THEN 1 ELSE 0 END WHERE id=?1"));
  QH_TRY_STATUS(stmt.bind(automation_id, next_run_at, pause ? 1 : 0));
  return stmt.run();
}

uint32_t clamp_count(int64_t n) {
  return static_cast<uint32_t>(std::clamp<int64_t>(n, 0, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

// The store's no-rows error (a missing or deleted definition) and a missing watch state both give
// an empty result; other errors are passed on.
Result<std::optional<std::pair<Automation, PollState>>> automation_load_with_poll_state(
    TaskStore& store, std::string_view automation_id) {
  using Found = std::optional<std::pair<Automation, PollState>>;
  auto automation = automation_query_one(
      store, automation_select("WHERE id=?1 AND deleted=0"),
      [&](Statement& stmt) { return stmt.bind(automation_id); });
  if (!automation.ok()) {
    if (is_store_no_rows_error(automation.error())) return Found();
    return std::move(automation).error();
  }
  QH_TRY_ASSIGN(state, github_poll_state_load(store, automation_id));
  if (!state) return Found();
  return Found(std::pair<Automation, PollState>(std::move(automation).value(), std::move(*state)));
}

// Example: the first failure waits 120,000 ms, the third 480,000 ms; from 6 on it stays at
// 3,840,000 ms.
int64_t github_poll_backoff_ms(uint32_t failures) { return kMinuteMs << std::min<uint32_t>(failures, 6); }

Status github_poll_record_events(TaskStore& store, const Automation& automation, const PollState& before,
                                 const GithubFetchResult& result, int64_t now) {
  // Raised before the transaction so it holds even when the check proves stale; values below 1 are
  // ignored.
  if (result.rate_limited_until >= 1) QH_TRY_STATUS(raise_not_before(store, result.rate_limited_until));
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(store.get()));
  QH_TRY_ASSIGN(current, definition_current(store, automation));
  QH_TRY_ASSIGN(reloaded, github_poll_state_load(store, automation.id));
  // The cursor must also be unchanged: a check recorded meanwhile has moved it.
  if (!current || !reloaded || reloaded->generation != before.generation || reloaded->cursor_at != before.cursor_at) {
    return ok_status();  // a stale check; the transaction rolls back
  }
  if (!watch_of(automation)) return AppError("This definition has no GitHub watch");
  if (result.events.size() > kGithubBatchMaxEvents) return AppError("GitHub batch exceeds 1,000 events");

  PollState state = std::move(*reloaded);
  QH_TRY_ASSIGN(pending, pending_count(store, automation.id, state.generation));
  // The cap is never below what is already pending, so a backlog above 100 stops at the first new
  // event instead of failing. With 97 pending, three new events are stored and the fourth sets
  // capped.
  const int64_t cap = std::max(pending, kGithubPendingCap);
  bool capped = false;
  for (const GithubEvent& event : result.events) {
    // Stored keys are skipped before the cap test, so items seen again never cause capping.
    QH_TRY_ASSIGN(stored, event_stored(store, automation.id, state.generation, event.key));
    if (stored) continue;
    if (pending >= cap) {
      capped = true;
      break;
    }
    QH_TRY_STATUS(insert_event(store, automation.id, state.generation, event, now));
    ++pending;
  }

  state.last_checked_at = now;
  state.failures = 0;
  state.pending = clamp_count(pending);
  // The validator is dropped so the next check cannot get a 304 for the page whose items were left
  // out; it fetches them again from the same cursor.
  if (capped) {
    state.etag.reset();
    state.etag_endpoint.reset();
    state.error = std::string(kPendingCapNotice);
  } else {
    state.cursor_at = std::max(state.cursor_at, result.cursor);
    state.etag = result.etag;
    state.etag_endpoint = result.etag_endpoint;
    state.error.reset();
  }
  QH_TRY_STATUS(github_poll_state_save(store, state));
  // The larger of the configured interval and the least interval the rate headers asked for.
  const int64_t wait = std::max(interval_ms(automation), result.min_interval_ms);
  QH_TRY_STATUS(set_next_check(store, automation.id, saturating_add(now, wait), false));
  return tx.commit();
}

Status github_poll_record_error(TaskStore& store, const Automation& automation, std::string_view generation,
                                const AppError& error, int64_t now) {
  const PollError* poll = error.payload<PollError>();
  const bool rate_limited = poll && poll->rate_limited;
  // Raised outside the transaction, at least a minute ahead, even if the check proves stale.
  if (rate_limited) {
    QH_TRY_STATUS(raise_not_before(store, saturating_add(now, std::max(poll->retry_after_ms, kMinuteMs))));
  }
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(store.get()));
  QH_TRY_ASSIGN(current, definition_current(store, automation));
  QH_TRY_ASSIGN(loaded, github_poll_state_load(store, automation.id));
  // Only the generation is compared, so a failure still counts after another check moved the
  // cursor.
  if (!current || !loaded || loaded->generation != generation) return ok_status();

  PollState state = std::move(*loaded);
  if (state.failures < std::numeric_limits<uint32_t>::max()) ++state.failures;
  state.last_checked_at = now;
  // Example: a second failure gives 240,000 ms; with a 5-minute interval the wait is 300,000 ms,
  // or retry_after_ms if that is longer.
  int64_t wait = std::max(github_poll_backoff_ms(state.failures), interval_ms(automation));
  if (poll) wait = std::max(wait, poll->retry_after_ms);
  // The fifth failure in a row, or one marked permanent, pauses the watch.
  const bool pause = state.failures >= kGithubPauseAfterFailures || (poll && poll->permanent);
  state.error = redact_secrets_to_string(error.message()) + std::string(pause ? kPausedSentence : kRetrySentence);
  const int64_t next = saturating_add(now, wait);
  // The shared row then also covers the full chosen wait.
  if (rate_limited) QH_TRY_STATUS(raise_not_before(store, next));
  QH_TRY_STATUS(set_next_check(store, automation.id, next, pause));
  QH_TRY_STATUS(github_poll_state_save(store, state));
  return tx.commit();
}

Status github_watch_reset_poll_state(TaskStore& store, const Automation& automation, int64_t now) {
  // The state row is deleted whatever the definition, so disabling it or dropping its watch leaves
  // no state.
  QH_TRY_ASSIGN(remove, Statement::prepare(store.get(), "DELETE FROM automation_github_polls WHERE automation_id=?1"));
  QH_TRY_STATUS(remove.bind(automation.id));
  QH_TRY_STATUS(remove.run());
  if (!watch_of(automation) || !automation.config.enabled) return ok_status();
  const int64_t start = std::max(now, automation.config.first_run_at);
  PollState state;
  state.automation_id = automation.id;
  // A new generation ends the old one: its pending events stop counting and its checks find their
  // generation gone.
  state.generation = uuid_v4();
  // Floors to whole seconds, negatives too: 1,234,567 gives 1,234,000 and -1,500 gives -2,000.
  state.activated_at = start - (start % 1000 + 1000) % 1000;
  state.cursor_at = state.activated_at;
  return github_poll_state_save(store, state);
}

}  // namespace qh
