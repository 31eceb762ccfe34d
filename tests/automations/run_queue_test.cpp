#include "automations/run_queue.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "automations/automation_run_store.h"
#include "automations/github_records.h"
#include "store/statement.h"
#include "support/automation_rows.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

constexpr int64_t kRunQueueNow = 1704067200000 + 10 * 3600000;
const std::string kRevisionId = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";

class RunQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { test::set_scheduler_owner(store_, std::string(test::kTestOwner)); }

  Automation stored(std::function<void(Automation&)> change = {}) {
    Automation a = test::command_automation("/w", "/bin/true");
    if (change) change(a);
    test::store_automation(store_, a);
    return a;
  }
  Result<AutomationRun> queue(const Automation& a, RunTriggerKind kind, int64_t now = kRunQueueNow,
                              std::string owner = test::kTestOwner) {
    return queue_automation_run(store_, "/w", a.id, kind, a.version, now, owner);
  }
  int64_t next_run_at(const Automation& a) {
    auto stmt = Statement::prepare(store_.get(), "SELECT next_run_at FROM automations WHERE id=?1");
    EXPECT_TRUE(stmt->bind_text(1, a.id).ok());
    EXPECT_TRUE(*stmt->step());
    return stmt->column_int64(0);
  }
  void add_event(const Automation& a, const std::string& generation, const std::string& id, int64_t created_at,
                 uint64_t number) {
    GithubEvent e;
    e.key = "acme/widget:" + std::to_string(number) + ":1";
    e.repository = "acme/widget";
    e.number = number;
    auto stmt = Statement::prepare(store_.get(),
                                   "INSERT INTO automation_github_events(id,automation_id,generation,event_key,record,"
                                   "created_at) VALUES(?1,?2,?3,?4,?5,?6)");
    ASSERT_TRUE(stmt->bind(id, a.id, generation, e.key, github_event_to_json(e), created_at).ok());
    ASSERT_TRUE(stmt->run().ok());
  }
  void watch_generation(const Automation& a, const std::string& generation) {
    PollState s;
    s.automation_id = a.id;
    s.generation = generation;
    ASSERT_TRUE(github_poll_state_save(store_, s).ok());
  }

  test::TempDir tmp_;
  TaskStore store_ = test::open_test_store(tmp_.path());
};

std::string error_text(const Result<AutomationRun>& r) { return r.ok() ? "" : r.error().to_string(); }

TEST_F(RunQueueTest, ManualRunIsQueuedWithItsDefinition) {
  const Automation a = stored();
  auto run = queue(a, RunTriggerKind::Manual);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_EQ(run->status, "queued");
  EXPECT_EQ(run->trigger, "manual");
  EXPECT_EQ(run->scheduled_at, kRunQueueNow);
  EXPECT_EQ(run->missed_count, 0u);
  EXPECT_FALSE(run->revision);
  const AutomationRun stored_run = test::load_run(store_, run->id);
  EXPECT_EQ(stored_run.automation.id, a.id);
  EXPECT_EQ(test::run_status_column(store_, run->id), "queued");
  EXPECT_EQ(next_run_at(a), a.next_run_at);
}

TEST_F(RunQueueTest, RefusalsInTheirOrder) {
  struct RunQueueCase {
    const char* what;
    std::function<void(Automation&)> change;
    RunTriggerKind kind;
    std::string owner;
    std::string error;
    std::optional<QueueSkip> skip;
  };
  const std::string owner_msg =
      "The background scheduler stopped or its owner changed; refresh before queuing work";
  const std::vector<RunQueueCase> cases = {
      {"another owner", {}, RunTriggerKind::Manual, "someone-else", owner_msg, std::nullopt},
      {"empty owner", {}, RunTriggerKind::Manual, "", owner_msg, std::nullopt},
      {"invalid before version", [](Automation& a) { a.config.timeout_minutes = 0; a.version = 9; },
       RunTriggerKind::Manual, test::kTestOwner, "Time limits must be 1–120 minutes", std::nullopt},
      {"stale version", [](Automation& a) { a.version = 9; }, RunTriggerKind::Manual, test::kTestOwner,
       "Automation changed; review this run again", std::nullopt},
      {"disabled schedule", [](Automation& a) { a.config.enabled = false; }, RunTriggerKind::Schedule,
       test::kTestOwner, "Schedule is no longer due", QueueSkip::NotDue},
      {"not yet due", [](Automation& a) { a.next_run_at = kRunQueueNow + 1; }, RunTriggerKind::Schedule, test::kTestOwner,
       "Schedule is no longer due", QueueSkip::NotDue},
      {"github without watch", {}, RunTriggerKind::Github, test::kTestOwner, "This automation has no GitHub watch",
       std::nullopt},
      {"github without state",
       [](Automation& a) {
         a.config.trigger = GithubTrigger{{"origin", "acme/widget", GithubResource::Issue, GithubActivity::Opened, {}}};
         a.config.interval_minutes = 5;
       },
       RunTriggerKind::Github, test::kTestOwner, "Schedule is no longer due", QueueSkip::NotDue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Automation a = stored(c.change);
    // The manual run names the version it was reviewed at, before the change.
    auto r = queue_automation_run(store_, "/w", a.id, c.kind, 1, kRunQueueNow, c.owner);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(queue_skip_of(r.error()), c.skip);
  }
  auto missing = queue_automation_run(store_, "/other", stored().id, RunTriggerKind::Manual, 1, kRunQueueNow, test::kTestOwner);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(queue_skip_of(missing.error()), QueueSkip::Missing);
  EXPECT_EQ(missing.error().to_string(), "Automation not found");

  test::set_scheduler_owner(store_, std::nullopt);
  EXPECT_EQ(error_text(queue(stored(), RunTriggerKind::Manual)), owner_msg);
  // Nothing was written by any refusal.
  auto count = Statement::prepare(store_.get(), "SELECT count(*) FROM automation_runs");
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(count->column_int64(0), 0);
}

TEST_F(RunQueueTest, ManualRunOfADisabledAutomationIsQueued) {
  const Automation a = stored([](Automation& x) { x.config.enabled = false; });
  EXPECT_TRUE(queue(a, RunTriggerKind::Manual).ok());
}

TEST_F(RunQueueTest, LimitsOfActiveRuns) {
  const Automation first = stored();
  const Automation second = stored();
  ASSERT_TRUE(queue(first, RunTriggerKind::Manual).ok());
  EXPECT_EQ(queue_skip_of(queue(first, RunTriggerKind::Manual).error()), QueueSkip::Busy);
  ASSERT_TRUE(queue(second, RunTriggerKind::Manual).ok());
  const Automation third = stored();
  EXPECT_EQ(queue_skip_of(queue(third, RunTriggerKind::Schedule).error()), QueueSkip::Full);
  EXPECT_TRUE(queue(third, RunTriggerKind::Manual).ok());
  for (int i = 3; i < 32; ++i) ASSERT_TRUE(queue(stored(), RunTriggerKind::Manual).ok()) << i;
  auto full = queue(stored(), RunTriggerKind::Manual);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().to_string(), "Automation queue is full; wait for a run to finish");
}

TEST_F(RunQueueTest, ScheduledRunCoalescesMissedSlots) {
  const int64_t hour = 3600000;
  const Automation a = stored([&](Automation& x) { x.next_run_at = kRunQueueNow - 3 * hour - hour / 2; });
  auto run = queue(a, RunTriggerKind::Schedule);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_EQ(run->missed_count, 3u);
  EXPECT_EQ(run->scheduled_at, a.next_run_at + 3 * hour);
  EXPECT_EQ(next_run_at(a), a.next_run_at + 4 * hour);
  test::exec_sql(store_, "UPDATE automation_runs SET status='exited'");

  const Automation on_slot = stored([&](Automation& x) { x.next_run_at = kRunQueueNow; });
  auto exact = queue(on_slot, RunTriggerKind::Schedule);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->missed_count, 0u);
  EXPECT_EQ(next_run_at(on_slot), kRunQueueNow + hour);
}

TEST_F(RunQueueTest, AgentRunSnapshotsItsRevision) {
  TaskRevision rev;
  rev.task_id = "task-1";
  rev.revision_id = kRevisionId;
  rev.version = 7;
  rev.config.name = "Docs";
  test::store_revision(store_, "/w", rev);
  const Automation a = stored([](Automation& x) { x.config.execution = AgentExecution{kRevisionId}; });
  auto run = queue(a, RunTriggerKind::Manual);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  ASSERT_TRUE(run->revision);
  EXPECT_EQ(run->revision->version, 7);
  EXPECT_EQ(test::load_run(store_, run->id).revision->config.name, "Docs");

  const Automation missing = stored([](Automation& x) {
    x.config.execution = AgentExecution{"7a2c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"};
  });
  EXPECT_EQ(error_text(queue(missing, RunTriggerKind::Manual)), "Query returned no rows");
}

TEST_F(RunQueueTest, GithubRunReservesTheOldestEventOfTheCurrentGeneration) {
  const Automation a = stored([](Automation& x) {
    x.config.trigger = GithubTrigger{{"origin", "acme/widget", GithubResource::Issue, GithubActivity::Opened, {}}};
    x.config.interval_minutes = 5;
  });
  const std::string current = "1b7d1e5e-3f1a-4c2b-9a6e-2f4d8c1b7a90";
  watch_generation(a, current);
  EXPECT_EQ(queue_skip_of(queue(a, RunTriggerKind::Github).error()), QueueSkip::NotDue);
  add_event(a, "old-generation", "e-old", 1, 1);
  add_event(a, current, "e-2", 20, 2);
  add_event(a, current, "e-3", 10, 3);
  auto run = queue(a, RunTriggerKind::Github);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  ASSERT_TRUE(run->trigger_event);
  EXPECT_EQ(run->trigger_event->number, 3u);
  EXPECT_EQ(run->trigger, "github");
  auto stmt = Statement::prepare(store_.get(), "SELECT run_id FROM automation_github_events WHERE id='e-3'");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_text(0), run->id);
}

TEST_F(RunQueueTest, Cancel) {
  const Automation a = stored();
  AutomationRun queued = *queue(a, RunTriggerKind::Manual);
  ASSERT_TRUE(automation_run_cancel(store_, "/w", queued.id, kRunQueueNow + 5).ok());
  AutomationRun after = test::load_run(store_, queued.id);
  EXPECT_EQ(after.status, "cancelled");
  EXPECT_TRUE(after.cancel_requested);
  EXPECT_EQ(after.finished_at, kRunQueueNow + 5);
  EXPECT_EQ(test::run_status_column(store_, queued.id), "cancelled");
  // Finished: nothing changes.
  ASSERT_TRUE(automation_run_cancel(store_, "/w", queued.id, kRunQueueNow + 9).ok());
  EXPECT_EQ(test::load_run(store_, queued.id).finished_at, kRunQueueNow + 5);

  AutomationRun running = *queue(a, RunTriggerKind::Manual);
  running.status = "running";
  ASSERT_TRUE(automation_run_save_if_active(store_, running).ok());
  ASSERT_TRUE(automation_run_cancel(store_, "/w", running.id, kRunQueueNow).ok());
  after = test::load_run(store_, running.id);
  EXPECT_EQ(after.status, "running");
  EXPECT_TRUE(after.cancel_requested);

  Status other = automation_run_cancel(store_, "/other", running.id, kRunQueueNow);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().to_string(), "Run not found in this project");
}

// Processes racing on one store file: each child opens its own connection,
// waits for the go signal, does its part and exits with 0 on success.
class Racers {
 public:
  explicit Racers(int count) {
    if (::pipe(go_) != 0) throw std::runtime_error("pipe");
    (void)count;
  }
  template <typename F>
  void start(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go_[1]);
      char c;
      (void)::read(go_[0], &c, 1);
      ::_exit(body());
    }
    pids_.push_back(pid);
  }
  // Releases every child at once and collects their exit codes.
  std::vector<int> run() {
    ::close(go_[0]);
    ::close(go_[1]);
    std::vector<int> codes;
    for (pid_t pid : pids_) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
  }

 private:
  int go_[2];
  std::vector<pid_t> pids_;
};

TEST_F(RunQueueTest, TwoProcessesQueueingOneAutomationMakeOneRun) {
  const Automation a = stored();
  const auto dir = tmp_.path();
  for (int round = 0; round < 5; ++round) {
    Racers racers(2);
    for (int i = 0; i < 2; ++i) {
      racers.start([&]() -> int {
        auto store = task_store_open_at(dir);
        if (!store.ok()) return 3;
        auto r = queue_automation_run(*store, "/w", a.id, RunTriggerKind::Manual, a.version, kRunQueueNow, test::kTestOwner);
        if (r.ok()) return 0;
        return queue_skip_of(r.error()) == QueueSkip::Busy ? 1 : 2;
      });
    }
    std::vector<int> codes = racers.run();
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{0, 1})) << "round " << round;
    test::exec_sql(store_, "UPDATE automation_runs SET status='exited'");
  }
}

TEST_F(RunQueueTest, CancelRecordedBeforeTheFinalSaveIsKept) {
  const Automation a = stored();
  AutomationRun run = *queue(a, RunTriggerKind::Manual);
  run.status = "running";
  ASSERT_TRUE(automation_run_save_if_active(store_, run).ok());
  // The worker's copy is from before the cancel another process records.
  Racers canceller(1);
  const auto dir = tmp_.path();
  canceller.start([&]() -> int {
    auto store = task_store_open_at(dir);
    return store.ok() && automation_run_cancel(*store, "/w", run.id, kRunQueueNow).ok() ? 0 : 1;
  });
  ASSERT_EQ(canceller.run(), std::vector<int>{0});
  run.status = "exited";
  ASSERT_TRUE(automation_run_save_if_active(store_, run).ok());
  const AutomationRun after = test::load_run(store_, run.id);
  EXPECT_EQ(after.status, "exited");
  EXPECT_TRUE(after.cancel_requested);
}

TEST_F(RunQueueTest, CancelRacingTheFinalSaveLeavesAConsistentRecord) {
  const auto dir = tmp_.path();
  for (int round = 0; round < 10; ++round) {
    const Automation a = stored();
    AutomationRun run = *queue(a, RunTriggerKind::Manual);
    run.status = "running";
    ASSERT_TRUE(automation_run_save_if_active(store_, run).ok());
    Racers racers(2);
    racers.start([&]() -> int {
      auto store = task_store_open_at(dir);
      AutomationRun done = run;
      done.status = "exited";
      return store.ok() && automation_run_save_if_active(*store, done).ok() ? 0 : 1;
    });
    racers.start([&]() -> int {
      auto store = task_store_open_at(dir);
      return store.ok() && automation_run_cancel(*store, "/w", run.id, kRunQueueNow).ok() ? 0 : 1;
    });
    EXPECT_EQ(racers.run(), (std::vector<int>{0, 0}));
    const AutomationRun after = test::load_run(store_, run.id);
    EXPECT_EQ(after.status, "exited");
    EXPECT_EQ(test::run_status_column(store_, run.id), "exited");
  }
}

}  // namespace
}  // namespace qh
