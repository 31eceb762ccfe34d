/*
 * Exercises the scheduler's store operations against a real task store in a temporary directory:
 * interrupting runs left by other owners, finishing a run that is still active, reading a run's
 * cancel flag, listing queued runs and conversations, stopping live conversations, and claiming
 * and releasing scheduler ownership. SchedulerStoreTest opens the store and supplies helpers that
 * insert automations and runs and read single columns. SchedulerQueueTest also records the test
 * owner as the scheduler owner before each test, which the queueing calls check. DueWatchTest adds
 * GitHub-triggered automations with optional poll state to cover due-watch selection and
 * event-driven queueing.
 */
#include "automations/background/scheduler_store.h"

#include <gtest/gtest.h>

#include "automations/automation_run_json.h"
#include "automations/background/scheduler_queue.h"
#include "automations/github_records.h"
#include "automations/run_queue.h"
#include "conversations/conversation_store.h"
#include "store/statement.h"
#include "support/automation_rows.h"
#include "support/conversation_rows.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

// Fixed current time in milliseconds; due automations default to 1000 ms before it.
constexpr int64_t kSchedulerStoreNow = 1800000000000;
// A second owner, different from test::kTestOwner, used for work that belongs to another
// scheduler.
constexpr const char* kOtherOwner = "0b9f2c34-1d2e-4f5a-8b6c-7d8e9f0a1b2c";

class SchedulerStoreTest : public ::testing::Test {
 protected:
  // Runs a query that must return at least one row and gives back the first column of that row as
  // an integer.
  int64_t scalar(const std::string& sql) {
    auto stmt = Statement::prepare(store_.get(), sql).value();
    EXPECT_TRUE(stmt.step().value()) << sql;
    return stmt.column_int64(0);
  }
  int64_t enabled(const Automation& a) { return scalar("SELECT enabled FROM automations WHERE id='" + a.id + "'"); }
  int64_t version(const Automation& a) { return scalar("SELECT version FROM automations WHERE id='" + a.id + "'"); }
  // A due interval automation of its own.
  Automation due_automation(int64_t next_run_at = kSchedulerStoreNow - 1000) {
    // Each call stores a new command automation, so every run in a test belongs to its own
    // automation.
    Automation a = test::command_automation(dir_.path(), "/bin/true");
    a.next_run_at = next_run_at;
    test::store_automation(store_, a);
    return a;
  }
  // Stores a queued run with the given status, then overwrites its owner column directly in SQL.
  AutomationRun stored_run(const Automation& a, const char* status, const std::string& owner) {
    AutomationRun run = test::queued_run(a);
    run.status = status;
    test::store_run(store_, run);
    test::exec_sql(store_, "UPDATE automation_runs SET owner='" + owner + "' WHERE id='" + run.id + "'");
    return run;
  }

  // Members initialise in declaration order: dir_ must come first because store_dir_ and store_
  // are built from it.
  test::TempDir dir_;
  std::filesystem::path store_dir_ = test::make_store_dir(dir_.path());
  TaskStore store_ = test::open_test_store(store_dir_);
};

TEST_F(SchedulerStoreTest, InterruptForeignRunsWithAndWithoutAnOwner) {
  const Automation a = due_automation(), b = due_automation(), c = due_automation(), d = due_automation();
  const AutomationRun queued_other = stored_run(a, "queued", kOtherOwner);
  const AutomationRun running_other = stored_run(b, "running", kOtherOwner);
  const AutomationRun mine = stored_run(c, "running", test::kTestOwner);
  const AutomationRun finished_other = stored_run(d, "succeeded", kOtherOwner);

  // With the test owner given, only the other owner's queued and running runs are interrupted, so
  // the count is 2. Each gets finished_at set to now and the fixed error, and its automation is
  // disabled with its version raised from 1 to 2. The test owner's running run and the other
  // owner's finished run are left alone.
  auto changed = interrupt_foreign_runs(store_, kSchedulerStoreNow, test::kTestOwner);
  ASSERT_TRUE(changed.ok()) << changed.error().to_string();
  EXPECT_EQ(*changed, 2);
  for (const auto* run : {&queued_other, &running_other}) {
    const AutomationRun stored = test::load_run(store_, run->id);
    EXPECT_EQ(stored.status, "interrupted");
    EXPECT_EQ(test::run_status_column(store_, run->id), "interrupted");
    EXPECT_EQ(stored.finished_at, kSchedulerStoreNow);
    EXPECT_EQ(stored.error, "The background scheduler stopped before this run finished. Its automation was paused; "
                            "inspect the retained worktree before enabling it again.");
    EXPECT_EQ(enabled(run->automation), 0);
    EXPECT_EQ(version(run->automation), 2);
  }
  EXPECT_EQ(test::run_status_column(store_, mine.id), "running");
  EXPECT_EQ(test::run_status_column(store_, finished_other.id), "succeeded");
  EXPECT_EQ(enabled(c), 1);
  EXPECT_EQ(version(d), 1);

  // At shutdown: every active run that has an owner, this scheduler's too.
  changed = interrupt_foreign_runs(store_, kSchedulerStoreNow, "");
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(test::run_status_column(store_, mine.id), "interrupted");
  EXPECT_EQ(enabled(c), 0);
}

// A single run whose record does not decode makes the whole call fail without changing anything,
// so the run that decodes stays queued and its automation stays enabled.
TEST_F(SchedulerStoreTest, InterruptForeignRunsChangesNothingWhenARecordDoesNotDecode) {
  const AutomationRun good = stored_run(due_automation(), "queued", kOtherOwner);
  const AutomationRun bad = stored_run(due_automation(), "running", kOtherOwner);
  // The record is replaced by JSON that lacks the run's other fields.
  test::exec_sql(store_, "UPDATE automation_runs SET record='{\"id\":1}' WHERE id='" + bad.id + "'");

  auto changed = interrupt_foreign_runs(store_, kSchedulerStoreNow, test::kTestOwner);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(test::run_status_column(store_, good.id), "queued");
  EXPECT_EQ(enabled(good.automation), 1);
}

TEST_F(SchedulerStoreTest, FinishRunIfActive) {
  struct SchedulerStoreCase {
    const char* status;
    bool cancel_requested;
    const char* expected;
  };
  // Active statuses become failed, or cancelled when a cancel was requested; finished statuses are
  // kept. Only active runs receive the error and finished_at, and the stored output is kept in
  // every case.
  const SchedulerStoreCase cases[] = {
      {"queued", false, "failed"},
      {"running", false, "failed"},
      {"running", true, "cancelled"},
      {"succeeded", false, "succeeded"},
      {"cancelled", true, "cancelled"},
  };
  for (const SchedulerStoreCase& c : cases) {
    AutomationRun run = test::queued_run(due_automation());
    run.status = c.status;
    run.cancel_requested = c.cancel_requested;
    run.stdout_text = "kept output";
    test::store_run(store_, run);

    ASSERT_TRUE(finish_run_if_active(store_, run.id, "Worker went away").ok()) << c.status;
    const AutomationRun stored = test::load_run(store_, run.id);
    EXPECT_EQ(stored.status, c.expected) << c.status;
    EXPECT_EQ(stored.stdout_text, "kept output");
    const bool was_active = automation_run_status_is_active(c.status);
    EXPECT_EQ(stored.error.has_value(), was_active) << c.status;
    if (was_active) {
      EXPECT_EQ(*stored.error, "Worker went away");
      EXPECT_TRUE(stored.finished_at.has_value());
    }
  }
  // An unknown run id is an error, not a silent success.
  auto missing = finish_run_if_active(store_, "no-such-run", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Automation run is unavailable");
}

TEST_F(SchedulerStoreTest, CancelRequestedReadsTheFlagOfLargeRecords) {
  AutomationRun run = test::queued_run(due_automation());
  // A 1 MiB stdout makes the record large; the flag is still read correctly.
  run.stdout_text = std::string(1 << 20, 'x');
  test::store_run(store_, run);
  EXPECT_FALSE(automation_run_cancel_requested(store_, run.id).value());
  test::exec_sql(store_, "UPDATE automation_runs SET record=json_set(record,'$.cancelRequested',json('true')) WHERE id='" +
                             run.id + "'");
  EXPECT_TRUE(automation_run_cancel_requested(store_, run.id).value());

  auto missing = automation_run_cancel_requested(store_, "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Automation run is unavailable");
  // Setting cancelRequested to 5 makes the read fail with the non-boolean root cause rather than
  // count as true or false.
  test::exec_sql(store_, "UPDATE automation_runs SET record=json_set(record,'$.cancelRequested',5) WHERE id='" +
                             run.id + "'");
  auto not_boolean = automation_run_cancel_requested(store_, run.id);
  ASSERT_FALSE(not_boolean.ok());
  EXPECT_EQ(not_boolean.error().root_cause(), "JSON member cancelRequested is not a boolean");
}

TEST_F(SchedulerStoreTest, ListsOnlyThisOwnersQueuedWorkOldestFirst) {
  AutomationRun later = test::queued_run(due_automation());
  AutomationRun earlier = test::queued_run(due_automation());
  // created_at 2000 versus 1000: the earlier run is stored second but listed first, so the order
  // comes from created_at and not from insertion order.
  test::store_run(store_, later, 2000);
  test::store_run(store_, earlier, 1000);
  // These two are excluded from the list: one is queued under another owner, and the other is this
  // owner's run that is already running.
  stored_run(due_automation(), "queued", kOtherOwner);
  stored_run(due_automation(), "running", test::kTestOwner);
  auto runs = list_queued_runs(store_, test::kTestOwner);
  ASSERT_TRUE(runs.ok());
  EXPECT_EQ(*runs, (std::vector<std::string>{earlier.id, later.id}));

  // The queued-runs index serves the owner and status filter: no scan of
  // run history.
  auto plan = Statement::prepare(store_.get(), "EXPLAIN QUERY PLAN SELECT id FROM automation_runs WHERE owner=?1 AND "
                                               "status='queued' ORDER BY created_at,rowid LIMIT 32")
                  .value();
  std::string details;
  while (plan.step().value()) details += plan.column_text(3) + "\n";
  EXPECT_NE(details.find("automation_runs_queued"), std::string::npos) << details;

  test::QueuedTurn turn;
  turn.workspace = dir_.path();
  test::queue_turn(store_dir_, turn);
  // Every conversation is given the test owner, so only that owner sees the queued turn, as turn
  // 1.
  test::exec_sql(store_, "UPDATE conversations SET owner='" + std::string(test::kTestOwner) + "'");
  auto conversations = list_queued_conversations(store_, test::kTestOwner);
  ASSERT_TRUE(conversations.ok());
  ASSERT_EQ(conversations->size(), 1u);
  EXPECT_EQ((*conversations)[0].id, turn.id);
  EXPECT_EQ((*conversations)[0].turn, 1);
  EXPECT_TRUE(list_queued_conversations(store_, kOtherOwner)->empty());
}

TEST_F(SchedulerStoreTest, StopLiveConversationsEndsEveryActiveTurn) {
  test::QueuedTurn first;
  first.workspace = dir_.path();
  test::QueuedTurn second = first;
  second.id = "0d6e1f2a-3b4c-4d5e-8f60-718293a4b5c6";
  test::queue_turn(store_dir_, first);
  test::queue_turn(store_dir_, second);
  // The second conversation is marked completed, so only the first is still active.
  test::exec_sql(store_, "UPDATE conversations SET status='completed' WHERE id='" + second.id + "'");

  ASSERT_TRUE(stop_live_conversations(store_).ok());
  // The active turn becomes interrupted with the restart message; the completed one keeps its
  // status.
  const auto stopped = conversation_load(store_, first.id).value();
  EXPECT_EQ(stopped.status, "interrupted");
  EXPECT_EQ(stopped.error, "Quillhart restarted before this turn finished. Inspect the worktree and send a "
                           "follow-up to resume its confirmed thread.");
  EXPECT_EQ(test::read_row(store_dir_, second.id).status, "completed");
}

TEST_F(SchedulerStoreTest, OwnershipIsReleasedOnlyByItsOwner) {
  // The second claim replaces the first. Releasing as the replaced owner leaves the row owned, and
  // only the current owner's release clears it.
  ASSERT_TRUE(claim_scheduler_owner(store_, kOtherOwner).ok());
  ASSERT_TRUE(claim_scheduler_owner(store_, test::kTestOwner).ok());
  ASSERT_TRUE(release_scheduler_owner(store_, kOtherOwner).ok());
  EXPECT_EQ(scalar("SELECT owner IS NOT NULL FROM workflow_scheduler WHERE id=1"), 1);
  ASSERT_TRUE(release_scheduler_owner(store_, test::kTestOwner).ok());
  EXPECT_EQ(scalar("SELECT owner IS NULL FROM workflow_scheduler WHERE id=1"), 1);
}

class SchedulerQueueTest : public SchedulerStoreTest {
 protected:
  // Each queueing test starts with the test owner recorded as the scheduler owner, which the
  // queueing calls require.
  void SetUp() override { test::set_scheduler_owner(store_, std::string(test::kTestOwner)); }
};

TEST_F(SchedulerQueueTest, IntervalQueueingSkipsWhatIsNotDueOrBusy) {
  const Automation first = due_automation(kSchedulerStoreNow - 2000);
  const Automation second = due_automation(kSchedulerStoreNow - 1000);
  const Automation later = due_automation(kSchedulerStoreNow + 60000);
  // The two past-due automations are queued oldest first with the trigger "schedule"; the one due
  // 60 s from now gets no run.
  auto queued = queue_due_interval_automations(store_, kSchedulerStoreNow, test::kTestOwner);
  ASSERT_TRUE(queued.ok()) << queued.error().to_string();
  ASSERT_EQ(queued->queued.size(), 2u);
  EXPECT_EQ(queued->queued[0].automation.id, first.id);
  EXPECT_EQ(queued->queued[0].trigger, "schedule");
  EXPECT_EQ(queued->queued[1].automation.id, second.id);
  EXPECT_TRUE(queued->paused.empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM automation_runs WHERE automation_id='" + later.id + "'"), 0);

  // Both have an active run now: not selected again.
  queued = queue_due_interval_automations(store_, kSchedulerStoreNow + 3600000, test::kTestOwner);
  ASSERT_TRUE(queued.ok());
  EXPECT_TRUE(queued->queued.empty());
}

TEST_F(SchedulerQueueTest, ARefusalOfOneAutomationDoesNotStopTheOther) {
  // One active run elsewhere leaves room for one more scheduled run: the
  // second selected automation is refused as full, and that is no error.
  stored_run(due_automation(kSchedulerStoreNow + 60000), "running", test::kTestOwner);
  const Automation first = due_automation(kSchedulerStoreNow - 2000);
  const Automation second = due_automation(kSchedulerStoreNow - 1000);
  auto queued = queue_due_interval_automations(store_, kSchedulerStoreNow, test::kTestOwner);
  ASSERT_TRUE(queued.ok()) << queued.error().to_string();
  // Only the first is queued; the second is refused as full but not paused, so it stays enabled.
  ASSERT_EQ(queued->queued.size(), 1u);
  EXPECT_EQ(queued->queued[0].automation.id, first.id);
  EXPECT_TRUE(queued->paused.empty());
  EXPECT_EQ(enabled(second), 1);
}

TEST_F(SchedulerQueueTest, AnAutomationThatCannotBeQueuedIsPausedAndTheOtherQueued) {
  struct SchedulerStoreCase {
    const char* name;
    std::string sql;  // breaks the first automation; "?" stands for its id
    const char* error;
    std::string line;  // the line that reports the pause; "?" stands for the id
  };
  // Each case corrupts the older automation's stored config. That automation is then paused
  // (disabled, version 2) and reported, while the newer, intact automation is still queued.
  const std::vector<SchedulerStoreCase> cases = {
      {"definition does not decode", "UPDATE automations SET config='{\"name\":5}' WHERE id='?'", "Automation ",
       "quillhart scheduler: paused automation ?: Automation ? is unreadable: Conversion error from type Text at "
       "index: 3: invalid type: integer `5`, expected a string for field `name` at line 1 column 9"},
      {"definition does not validate", "UPDATE automations SET config=json_set(config,'$.name','') WHERE id='?'", "",
       "quillhart scheduler: paused automation ?: Use a name of 1\xE2\x80\x93"
       "160 bytes without control characters"},
      // The store's text is anyone's: the line shows its control characters
      // as text.
      {"definition holds a control character",
       "UPDATE automations SET config=json_set(config,'$.execution.kind','x'||char(27)||'[2J') WHERE id='?'",
       "Automation ",
       "quillhart scheduler: paused automation ?: Automation ? is unreadable: Conversion error from type Text at "
       "index: 3: unknown variant `x\\u{1b}[2J`, expected `agent` or `command` at line 1 column 56"},
  };
  for (const SchedulerStoreCase& c : cases) {
    // Clearing runs and, at the end of each case, disabling every automation keeps earlier cases'
    // automations from being queued or counted as busy.
    test::exec_sql(store_, "DELETE FROM automation_runs");
    const Automation broken = due_automation(kSchedulerStoreNow - 2000);
    const Automation good = due_automation(kSchedulerStoreNow - 1000);
    std::string sql = c.sql;
    // Only the first "?" in the SQL is replaced.
    sql.replace(sql.find('?'), 1, broken.id);
    test::exec_sql(store_, sql);

    auto queued = queue_due_interval_automations(store_, kSchedulerStoreNow, test::kTestOwner);
    ASSERT_TRUE(queued.ok()) << c.name << ": " << queued.error().to_string();
    ASSERT_EQ(queued->queued.size(), 1u) << c.name;
    EXPECT_EQ(queued->queued[0].automation.id, good.id) << c.name;
    ASSERT_EQ(queued->paused.size(), 1u) << c.name;
    EXPECT_EQ(queued->paused[0].automation_id, broken.id);
    // The error is checked only by prefix; the empty prefix in the validation case matches any
    // text.
    EXPECT_TRUE(queued->paused[0].error.to_string().starts_with(c.error)) << queued->paused[0].error.to_string();
    std::string line = c.line;
    // Each "?" in the expected line is replaced, and the search resumes after the inserted id.
    for (size_t at = line.find('?'); at != std::string::npos; at = line.find('?', at + broken.id.size())) {
      line.replace(at, 1, broken.id);
    }
    EXPECT_EQ(paused_automation_line(queued->paused[0]), line) << c.name;
    EXPECT_EQ(enabled(broken), 0) << c.name;
    EXPECT_EQ(version(broken), 2) << c.name;
    test::exec_sql(store_, "UPDATE automations SET enabled=0");
  }
}

TEST_F(SchedulerQueueTest, AChangedOwnerStillEndsQueueing) {
  const Automation a = due_automation();
  // Another owner takes over the scheduler after the test owner was recorded.
  test::set_scheduler_owner(store_, std::string(kOtherOwner));
  auto queued = queue_due_interval_automations(store_, kSchedulerStoreNow, test::kTestOwner);
  // Queueing then ends with an error that queue_owner_changed recognises, and the due automation
  // is not paused.
  ASSERT_FALSE(queued.ok());
  EXPECT_TRUE(queue_owner_changed(queued.error()));
  EXPECT_EQ(enabled(a), 1);
}

class DueWatchTest : public SchedulerQueueTest {
 protected:
  // Stores a GitHub-watch automation with a 5-minute interval. Unless with_state is false, it also
  // saves poll state with generation "gen-" plus its id and with activation and cursor times 100 s
  // before now.
  Automation github_automation(int64_t next_run_at, bool with_state = true) {
    Automation a = test::command_automation(dir_.path(), "/bin/true");
    a.config.trigger = GithubTrigger{GithubWatch{"origin", "Acme/Widget", GithubResource::Issue,
                                                 GithubActivity::Updated, {}}};
    a.config.interval_minutes = 5;
    a.next_run_at = next_run_at;
    test::store_automation(store_, a);
    if (with_state) {
      PollState state;
      state.automation_id = a.id;
      state.generation = "gen-" + a.id;
      state.activated_at = kSchedulerStoreNow - 100000;
      state.cursor_at = kSchedulerStoreNow - 100000;
      EXPECT_TRUE(github_poll_state_save(store_, state).ok());
    }
    return a;
  }
};

TEST_F(DueWatchTest, PicksTheEarliestDueWatchOutsideTheBackOff) {
  github_automation(kSchedulerStoreNow - 1000);
  const Automation earliest = github_automation(kSchedulerStoreNow - 5000);
  github_automation(kSchedulerStoreNow + 1000);
  // Of watches due 1000 ms and 5000 ms ago and one due in the future, the one due 5000 ms ago is
  // chosen, together with its own poll state.
  auto due = select_due_github_watch(store_, kSchedulerStoreNow);
  ASSERT_TRUE(due.ok()) << due.error().to_string();
  ASSERT_TRUE(due->due.has_value());
  EXPECT_EQ(due->due->automation.id, earliest.id);
  EXPECT_EQ(due->due->poll_state.generation, "gen-" + earliest.id);

  // A not_before of now + 1 on every runtime row hides all watches at now; at exactly now + 1 one
  // is due again.
  test::exec_sql(store_, "UPDATE automation_github_runtime SET not_before=" + std::to_string(kSchedulerStoreNow + 1));
  due = select_due_github_watch(store_, kSchedulerStoreNow);
  ASSERT_TRUE(due.ok());
  EXPECT_FALSE(due->due.has_value());
  due = select_due_github_watch(store_, kSchedulerStoreNow + 1);
  ASSERT_TRUE(due.ok());
  EXPECT_TRUE(due->due.has_value());

  // With no runtime rows left, selection fails instead of reporting nothing due.
  test::exec_sql(store_, "DELETE FROM automation_github_runtime");
  EXPECT_FALSE(select_due_github_watch(store_, kSchedulerStoreNow).ok());
}

TEST_F(DueWatchTest, AWatchWithoutStateOrDecodableRowIsPausedAndTheNextOnePicked) {
  const Automation no_state = github_automation(kSchedulerStoreNow - 5000, false);
  const Automation undecodable = github_automation(kSchedulerStoreNow - 4000);
  // A non-numeric version makes this automation's row fail to decode.
  test::exec_sql(store_, "UPDATE automations SET version='x' WHERE id='" + undecodable.id + "'");
  const Automation good = github_automation(kSchedulerStoreNow - 1000);

  auto due = select_due_github_watch(store_, kSchedulerStoreNow);
  ASSERT_TRUE(due.ok()) << due.error().to_string();
  ASSERT_TRUE(due->due.has_value());
  EXPECT_EQ(due->due->automation.id, good.id);
  // The watch without a cursor and the undecodable watch are both paused, in due order, and
  // disabled; selection then continues to the intact watch.
  ASSERT_EQ(due->paused.size(), 2u);
  EXPECT_EQ(due->paused[0].automation_id, no_state.id);
  EXPECT_EQ(due->paused[0].error.to_string(), "GitHub watch has no durable cursor");
  EXPECT_EQ(due->paused[1].automation_id, undecodable.id);
  EXPECT_EQ(enabled(no_state), 0);
  EXPECT_EQ(scalar("SELECT enabled FROM automations WHERE id='" + undecodable.id + "'"), 0);
}

TEST_F(DueWatchTest, GithubQueueingTakesThePendingEventOfTheCurrentGeneration) {
  const Automation a = github_automation(kSchedulerStoreNow + 60000);
  const Automation stale = github_automation(kSchedulerStoreNow + 60000);
  // Writes an event row directly, using the same key as both row id and event_key and the record
  // produced by github_event_to_json.
  auto insert_event = [&](const Automation& owner, const std::string& generation, const std::string& key) {
    GithubEvent e;
    e.key = key;
    e.resource = GithubResource::Issue;
    e.activity = GithubActivity::Updated;
    e.repository = "Acme/Widget";
    e.number = 7;
    e.title = "Bug";
    e.url = "https://github.com/Acme/Widget/issues/7";
    e.author = "mona";
    test::exec_sql(store_, "INSERT INTO automation_github_events(id,automation_id,generation,event_key,record,"
                           "created_at) VALUES('" + key + "','" + owner.id + "','" + generation + "','" + key +
                               "','" + github_event_to_json(e) + "',1)");
  };
  insert_event(a, "gen-" + a.id, "ev-1");
  insert_event(stale, "old-generation", "ev-2");

  // Neither automation is due by next_run_at. Only the event whose generation matches the
  // automation's current poll state leads to a run, with the trigger "github"; the event with the
  // old generation is ignored.
  auto queued = queue_due_github_automations(store_, kSchedulerStoreNow, test::kTestOwner);
  ASSERT_TRUE(queued.ok()) << queued.error().to_string();
  ASSERT_EQ(queued->queued.size(), 1u);
  EXPECT_EQ(queued->queued[0].automation.id, a.id);
  EXPECT_EQ(queued->queued[0].trigger, "github");
  // The consumed event row is linked to the new run through run_id.
  EXPECT_EQ(scalar("SELECT count(*) FROM automation_github_events WHERE id='ev-1' AND run_id IS NOT NULL"), 1);
}

}  // namespace
}  // namespace qh
