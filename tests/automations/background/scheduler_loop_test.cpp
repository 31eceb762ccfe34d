// The scheduler loop in the test process, with short limits, starting a
// stand-in for its workers (tests/fixtures/scheduler/worker-standin) or the
// built program itself, and working on a real task store.

#include "automations/background/scheduler_pass.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "automations/background/runner_state.h"
#include "automations/background/scheduler_store.h"
#include "automations/github_records.h"
#include "conversations/conversation_store.h"
#include "store/statement.h"
#include "support/automation_rows.h"
#include "support/conversation_rows.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// kGrace is the short limit that cases wait out, and kWait bounds every polling loop in this file.
constexpr auto kGrace = 400ms;
constexpr auto kWait = 60s;
// Where a worker is expected to end by itself, the scheduler's limits are
// made long enough that a loaded machine, slow to run the stand-in, cannot
// reach them first; the short kGrace is kept for the cases that wait it out.
constexpr SchedulerLimits kShortLimits{20ms, kGrace, kGrace};
constexpr SchedulerLimits kPatientLimits{20ms, std::chrono::milliseconds(kWait), std::chrono::milliseconds(kWait)};
constexpr int64_t kFarFuture = 4102444800000;  // 2100: never due in a test

// Signal 0 only tests whether the pid exists, and ESRCH means it does not. An unreaped child still
// exists, so this holds only once the child has been reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Each test gets a fresh temporary directory, a canonical store directory and an open store.
// make_state creates state_, and workers_ collects the children that pass() starts.
class SchedulerLoopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (state_) runner_request_stop(*state_);
    if (!workers_.empty()) {
      state_->stop.store(true);
      drive_until([&] { return workers_.empty(); });
    }
  }

  static std::string standin() { return (test::fixtures_dir() / "scheduler" / "worker-standin").string(); }

  // Replacing state_ drops the previous state; the loop tests call this once per case with fresh
  // workers_.
  RunnerState& make_state(std::string executable = standin(), SchedulerLimits limits = kShortLimits) {
    state_ = runner_state_new(store_dir_, std::move(executable), test::kTestOwner, limits);
    return *state_;
  }

  // A queued run of this scheduler for an automation that is never due.
  AutomationRun queue_run(int64_t created_at, const std::string& program = "/bin/true") {
    // With next_run_at in the far future the automation's own schedule never adds a run, so passes
    // act only on the stored queued run. The created_at values order the queue, 1000 before 2000.
    Automation a = test::command_automation(project_, program);
    a.next_run_at = kFarFuture;
    AutomationRun run = test::queued_run(a);
    test::store_run(store_, run, created_at);
    return run;
  }

  void set_mode(const std::string& mode, const std::string& id = "") {
    std::ofstream(store_dir_ / (id.empty() ? "standin-mode" : "standin-mode-" + id)) << mode;
  }
  // A worker in the default mode keeps running until its release-<id> file appears.
  void release(const std::string& id) { std::ofstream(store_dir_ / ("release-" + id)) << "go"; }

  // "<pid> <arguments>" of every worker started so far.
  std::vector<std::string> calls() {
    // One line per started worker; before any start the file is absent and the list is empty.
    std::ifstream in(store_dir_ / "standin-calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  pid_t started_pid(size_t index) {
    const auto lines = calls();
    // The pid is the first token of the line; -1 means fewer than index+1 starts so far.
    return lines.size() > index ? static_cast<pid_t>(std::stol(lines[index])) : -1;
  }
  bool wait_for_calls(size_t n) {
    return test::wait_until([&] { return calls().size() >= n; }, kWait);
  }

  PassEnd pass() {
    // Errors are thrown, so a failing pass aborts the test at the call site.
    auto end = scheduler_pass(*state_, store_, workers_);
    if (!end.ok()) throw std::runtime_error(end.error().to_string());
    return *end;
  }
  // Passes until `done` holds; false when it never did.
  bool drive_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      // done() is checked after every pass. A pass reporting Finished stops the loop at once, and
      // its result is whatever done() says then.
      if (pass() == PassEnd::Finished || done()) return done();
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string owner_row() {
    // A missing row and a null owner both read as "".
    auto stmt = Statement::prepare(store_.get(), "SELECT coalesce(owner,'') FROM workflow_scheduler WHERE id=1").value();
    return stmt.step().value() ? stmt.column_text(0) : "";
  }

  // Members initialise in declaration order: project_, store_dir_ and store_ all need dir_ to
  // exist first.
  test::TempDir dir_;
  fs::path project_ = dir_.path();
  // Resolved once so every path built from it, including those compared with worker arguments,
  // uses the same spelling.
  fs::path store_dir_ = fs::canonical(test::make_store_dir(dir_.path()));
  TaskStore store_ = test::open_test_store(store_dir_);
  std::shared_ptr<RunnerState> state_;
  SchedulerWorkers workers_;
};

// Two runs may run at once: the first pass starts the two oldest, and the third starts only after
// one of them ends.
TEST_F(SchedulerLoopTest, ThreeQueuedRunsStartTwoThenTheThirdAfterOneFinished) {
  make_state();
  const AutomationRun first = queue_run(1000), second = queue_run(2000), third = queue_run(3000);

  EXPECT_EQ(pass(), PassEnd::Continue);
  ASSERT_TRUE(wait_for_calls(2));
  EXPECT_EQ(workers_.runs.size(), 2u);
  EXPECT_TRUE(workers_.runs.contains(first.id));
  EXPECT_TRUE(workers_.runs.contains(second.id));
  // With two workers alive, another pass starts nothing, and the call count stays at two.
  pass();
  EXPECT_EQ(workers_.runs.size(), 2u);
  EXPECT_EQ(calls().size(), 2u);

  // The first worker ends without recording anything.
  release(first.id);
  ASSERT_TRUE(drive_until([&] { return workers_.runs.contains(third.id); }));
  EXPECT_FALSE(workers_.runs.contains(first.id));
  EXPECT_EQ(workers_.runs.size(), 2u);
  ASSERT_TRUE(wait_for_calls(3));
  // A run worker's command line carries the flag, the store directory and the run id.
  EXPECT_NE(calls()[2].find(" --quillhart-automation-worker " + store_dir_.string() + " " + third.id),
            std::string::npos)
      << calls()[2];
  const AutomationRun ended = test::load_run(store_, first.id);
  EXPECT_EQ(ended.status, "failed");
  EXPECT_EQ(ended.error, "The automation worker exited before recording a result");
  // The third run's status column still reads queued while its worker is live.
  EXPECT_EQ(test::run_status_column(store_, third.id), "queued");
}

// hold exits once its lease is closed, well inside the patient limits. stubborn outlasts the short
// grace, is killed, and its run records the retained-worktree error.
TEST_F(SchedulerLoopTest, ACancelClosesTheLeaseAtTheNextPassAndKillsAfterTheGrace) {
  struct SchedulerLoopCase {
    const char* mode;
    const char* error;
    bool waited_for_grace;
  };
  const SchedulerLoopCase cases[] = {
      {"hold", "The automation worker exited before recording a result", false},
      {"stubborn", "Worker did not finish cancellation in time; inspect the retained worktree", true},
  };
  for (const SchedulerLoopCase& c : cases) {
    make_state(standin(), c.waited_for_grace ? kShortLimits : kPatientLimits);
    workers_ = SchedulerWorkers();
    const AutomationRun run = queue_run(1000);
    set_mode(c.mode, run.id);
    pass();
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(store_dir_ / ("standin-env-" + run.id)); }, kWait));
    const pid_t pid = workers_.runs.at(run.id).process.child.pid();
    // Marks the run running with cancelRequested set in its JSON record, which the next pass acts
    // on.
    test::exec_sql(store_, "UPDATE automation_runs SET status='running',record=json_set(record,'$.status','running',"
                           "'$.cancelRequested',json('true')) WHERE id='" + run.id + "'");

    pass();
    const auto cancelled_at = std::chrono::steady_clock::now();
    // A hold worker may be gone within that same pass, so the lease and cancel_start are checked
    // only while it is still tracked.
    if (workers_.runs.contains(run.id)) {
      const WorkerProcess& w = workers_.runs.at(run.id).process;
      EXPECT_FALSE(w.lease.valid()) << c.mode;
      EXPECT_TRUE(w.cancel_start.has_value()) << c.mode;
    }
    ASSERT_TRUE(drive_until([&] { return !workers_.runs.contains(run.id); })) << c.mode;
    if (c.waited_for_grace) {
      // 50 ms of slack allows for timer and scheduling jitter.
      EXPECT_GE(std::chrono::steady_clock::now() - cancelled_at, kGrace - 50ms);
    }
    EXPECT_TRUE(process_gone(pid)) << c.mode;
    const AutomationRun ended = test::load_run(store_, run.id);
    EXPECT_EQ(ended.status, "cancelled") << c.mode;
    EXPECT_EQ(ended.error, c.error) << c.mode;
  }
}

// Runs the built program in a sandbox with HOME and QUILLHART_HOME redirected and a git project.
// The worker runs /bin/echo and records exited with code 0 itself, and the scheduler adds no error
// over it.
TEST_F(SchedulerLoopTest, ARunTheRealWorkerRecordedIsLeftAsItIs) {
  test::Sandbox sb;
  project_ = fs::canonical(sb.work()) / "project";
  sb.git_init(project_);
  test::ScopedEnv home("HOME", sb.home().string());
  test::ScopedEnv data_home("QUILLHART_HOME", sb.data_home().string());
  make_state(qh::test::quillhart_binary());
  const AutomationRun run = queue_run(1000, "/bin/echo");

  pass();
  ASSERT_TRUE(drive_until([&] { return workers_.runs.empty(); }));
  const AutomationRun ended = test::load_run(store_, run.id);
  EXPECT_EQ(ended.status, "exited") << ended.error.value_or("");
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_FALSE(ended.error.has_value()) << *ended.error;
}

// fail exits early under patient limits, and stubborn outlives the short limit. Either way one
// failure and a prefixed error are recorded on the poll state.
TEST_F(SchedulerLoopTest, AnOverdueOrFailedPollHelperIsRecordedOnTheWatch) {
  struct SchedulerLoopCase {
    const char* mode;
    const char* error;
    SchedulerLimits limits;
  };
  const SchedulerLoopCase cases[] = {
      {"fail", "GitHub polling helper stopped before finishing its check", kPatientLimits},
      {"stubborn", "GitHub polling helper exceeded its shutdown limit", kShortLimits},
  };
  for (const SchedulerLoopCase& c : cases) {
    make_state(standin(), c.limits);
    workers_ = SchedulerWorkers();
    // Other automations are disabled so only this watch is due; next_run_at 1000 is long past.
    test::exec_sql(store_, "UPDATE automations SET enabled=0");
    Automation a = test::command_automation(project_, "/bin/true");
    a.config.trigger = GithubTrigger{GithubWatch{"origin", "Acme/Widget", GithubResource::Issue,
                                                 GithubActivity::Updated, {}}};
    a.config.interval_minutes = 5;
    a.next_run_at = 1000;
    test::store_automation(store_, a);
    PollState state;
    state.automation_id = a.id;
    state.generation = "gen-1";
    ASSERT_TRUE(github_poll_state_save(store_, state).ok());
    set_mode(c.mode, "gen-1");

    pass();
    ASSERT_TRUE(workers_.poll_helper.has_value()) << c.mode;
    const pid_t pid = workers_.poll_helper->process.child.pid();
    ASSERT_TRUE(drive_until([&] { return !workers_.poll_helper.has_value(); })) << c.mode;
    EXPECT_TRUE(process_gone(pid));
    const PollState recorded = github_poll_state_load(store_, a.id).value().value();
    ASSERT_TRUE(recorded.error.has_value()) << c.mode;
    EXPECT_TRUE(recorded.error->starts_with(c.error)) << *recorded.error;
    EXPECT_EQ(recorded.failures, 1u);
    // The back-off keeps the watch from being checked again at once.
    pass();
    EXPECT_FALSE(workers_.poll_helper.has_value());
  }
  // One helper was started per case, so two in all; the first carries the poll flag, the store
  // directory, and ends with " 1 gen-1".
  const auto lines = calls();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" --quillhart-github-poll " + store_dir_.string() + " "), std::string::npos);
  EXPECT_NE(lines[0].find(" 1 gen-1"), std::string::npos) << lines[0];
}

TEST_F(SchedulerLoopTest, AQueuedTurnWaitsForTheWorkerOfItsConversation) {
  make_state();
  test::QueuedTurn turn;
  turn.workspace = project_;
  test::queue_turn(store_dir_, turn);
  // Gives the conversation the same owner make_state used for the scheduler.
  test::exec_sql(store_, "UPDATE conversations SET owner='" + std::string(test::kTestOwner) + "'");
  pass();
  ASSERT_EQ(workers_.conversations.size(), 1u);
  ASSERT_TRUE(wait_for_calls(1));
  EXPECT_NE(calls()[0].find(" --quillhart-conversation-worker " + store_dir_.string() + " " + turn.id + " 1"),
            std::string::npos);

  // The application queues the next turn while the first worker still runs:
  // that worker is told to stop, and the new turn starts only once it is gone.
  turn.turn = 2;
  test::queue_turn(store_dir_, turn);
  test::exec_sql(store_, "UPDATE conversations SET owner='" + std::string(test::kTestOwner) + "'");
  pass();
  // After this pass the worker for turn 1 is still stopping or turn 2 has started, never both at
  // once.
  EXPECT_TRUE(workers_.conversations.contains({turn.id, 1}) || workers_.conversations.contains({turn.id, 2}));
  EXPECT_EQ(workers_.conversations.size(), 1u);
  ASSERT_TRUE(drive_until([&] { return workers_.conversations.contains({turn.id, 2}); }));
  EXPECT_EQ(workers_.conversations.size(), 1u);
  ASSERT_TRUE(wait_for_calls(2));
  EXPECT_NE(calls()[1].find(" " + turn.id + " 2"), std::string::npos);
}

// runner_request_stop blocks until both workers are gone, so it takes at least the grace because
// of the stubborn one. Both runs then read failed, and the owner row is cleared.
TEST_F(SchedulerLoopTest, AStopWithTwoWorkersLiveEndsOnlyWhenBothAreGone) {
  RunnerState& state = make_state();
  const AutomationRun obedient = queue_run(1000), stubborn = queue_run(2000);
  set_mode("stubborn", stubborn.id);
  runner_thread_start(state_);
  ASSERT_TRUE(wait_for_calls(2));
  EXPECT_TRUE(runner_status_snapshot(state).running);
  EXPECT_EQ(owner_row(), test::kTestOwner);

  const auto asked = std::chrono::steady_clock::now();
  runner_request_stop(state);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kGrace - 50ms);
  const SchedulerStatus status = runner_status_snapshot(state);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.message, "Automation runner stopped.");
  EXPECT_EQ(status.owner, test::kTestOwner);
  EXPECT_TRUE(process_gone(started_pid(0)));
  EXPECT_TRUE(process_gone(started_pid(1)));
  EXPECT_EQ(owner_row(), "");
  for (const auto* run : {&obedient, &stubborn}) {
    const AutomationRun ended = test::load_run(store_, run->id);
    EXPECT_EQ(ended.status, "failed");
    EXPECT_TRUE(ended.error.has_value());
  }
  EXPECT_EQ(test::load_run(store_, stubborn.id).error,
            "Worker did not finish cancellation in time; inspect the retained worktree");
}

// The first runner holds the owner row, so a second loop on the same directory fails at once and
// leaves the first untouched.
TEST_F(SchedulerLoopTest, ASecondSchedulerOnTheSameDirectoryFailsAtStart) {
  RunnerState& state = make_state();
  runner_thread_start(state_);
  ASSERT_TRUE(test::wait_until([&] { return runner_status_snapshot(state).running; }, kWait));
  auto second = runner_state_new(store_dir_, standin(), "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d");
  const Status result = scheduler_loop(second);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Another Quillhart process owns the automation runner");
  EXPECT_EQ(owner_row(), test::kTestOwner);
  EXPECT_TRUE(runner_status_snapshot(state).running);
}

// Deleting the run row under a live worker makes the loop end with an unavailable message and its
// worker killed.
TEST_F(SchedulerLoopTest, ARunRowDeletedUnderALiveWorkerEndsTheLoop) {
  RunnerState& state = make_state();
  const AutomationRun run = queue_run(1000);
  runner_thread_start(state_);
  ASSERT_TRUE(wait_for_calls(1));
  test::exec_sql(store_, "DELETE FROM automation_runs WHERE id='" + run.id + "'");
  ASSERT_TRUE(test::wait_until([&] { return !runner_status_snapshot(state).running; }, kWait));
  // Stopping joins the runner before its final message and the started child are checked.
  runner_request_stop(state);
  EXPECT_EQ(runner_status_snapshot(state).message, "Automation runner unavailable: Automation run is unavailable");
  EXPECT_TRUE(process_gone(started_pid(0)));
}

// A run left under another owner is marked interrupted when this scheduler starts.
TEST_F(SchedulerLoopTest, StartRepairsWhatAnEarlierSchedulerLeftActive) {
  RunnerState& state = make_state();
  const AutomationRun earlier = queue_run(1000);
  test::exec_sql(store_, "UPDATE automation_runs SET owner='earlier-owner'");
  runner_thread_start(state_);
  ASSERT_TRUE(test::wait_until([&] { return runner_status_snapshot(state).running; }, kWait));
  EXPECT_EQ(test::run_status_column(store_, earlier.id), "interrupted");
  EXPECT_EQ(runner_status_snapshot(state).message,
            "Background scheduler running; closing Quillhart does not stop it. At most two automation runs execute "
            "at once. Missed elapsed-time intervals coalesce into one run; interrupted runs pause their schedule for "
            "review.");
}

// QUILLHART_HOME, the log file and GITHUB_TOKEN reach the worker, while QUILLHART_API_KEY and
// quillhart_mcp_token are withheld.
TEST_F(SchedulerLoopTest, WorkersGetTheirArgumentsTheAllowedEnvironmentAndALease) {
  test::ScopedEnv home("QUILLHART_HOME", "/tmp/qh-home");
  test::ScopedEnv log("quillhart_log_file", "/tmp/qh.log");
  test::ScopedEnv key("QUILLHART_API_KEY", "qhk_secret");
  test::ScopedEnv token("quillhart_mcp_token", "secret");
  test::ScopedEnv github("GITHUB_TOKEN", "gh-token");
  make_state();
  auto worker = spawn_conversation_worker(*state_, "conv-x", 3);
  ASSERT_TRUE(worker.ok()) << worker.error().to_string();
  ASSERT_TRUE(wait_for_calls(1));
  EXPECT_EQ(calls()[0], std::to_string(worker->process.child.pid()) + " --quillhart-conversation-worker " +
                            store_dir_.string() + " conv-x 3");
  std::ifstream env_file(store_dir_ / "standin-env-3");
  std::stringstream env;
  env << env_file.rdbuf();
  for (const char* line : {"QUILLHART_HOME=/tmp/qh-home\n", "quillhart_log_file=/tmp/qh.log\n", "GITHUB_TOKEN=gh-token\n"}) {
    EXPECT_NE(env.str().find(line), std::string::npos) << line;
  }
  EXPECT_EQ(env.str().find("QUILLHART_API_KEY"), std::string::npos);
  EXPECT_EQ(env.str().find("quillhart_mcp_token"), std::string::npos);

  // Closing the lease ends it long before the grace, although a second
  // worker started later is still alive: no worker inherits another's lease.
  auto second = spawn_conversation_worker(*state_, "conv-y", 4);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(wait_for_calls(2));
  const auto start = std::chrono::steady_clock::now();
  // The 60 s grace is never reached: closing the lease ends the worker within 10 s while conv-y is
  // still alive.
  stop_worker_child(worker->process, 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(worker->process.child.reaped());
  stop_worker_child(second->process, 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(SchedulerLoopTest, AWorkerThatCannotStartFailsItsRunAndTheLoopGoesOn) {
  // The program path does not exist, so the spawn fails with ENOENT. The run is failed with that
  // text, and the pass still reports Continue.
  make_state((dir_.path() / "missing-program").string());
  const AutomationRun run = queue_run(1000);
  EXPECT_EQ(pass(), PassEnd::Continue);
  EXPECT_TRUE(workers_.runs.empty());
  const AutomationRun ended = test::load_run(store_, run.id);
  EXPECT_EQ(ended.status, "failed");
  EXPECT_EQ(ended.error, "Could not start automation worker: No such file or directory");
}

}  // namespace
}  // namespace qh
