// One pass of the background scheduler's loop.
//
// BM_PassBusyStore: 1,000 enabled automations (none due) and 100,000
// finished runs; target 2 ms and at most 3 times BM_PassEmptyStore, the same
// pass over an empty store. BM_PassTwoLiveWorkers: two live workers whose
// run records hold 2 MiB + 2 MiB of output; target 20 ms.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "automations/automation_json.h"
#include "automations/automation_run_json.h"
#include "automations/background/runner_state.h"
#include "automations/background/scheduler_pass.h"
#include "automations/background/scheduler_store.h"
#include "core/random.h"
#include "store/sqlite_db.h"
#include "store/statement.h"
#include "store/transaction.h"
#include "task_store/task_store.h"

namespace {

namespace fs = std::filesystem;
using namespace qh;

// Used as both the first and the next run time of every benchmark automation, so none of them
// comes due during a timed pass.
constexpr int64_t kFarFuture = 4102444800000;

// Turns a failed Result into a runtime_error carrying the error text, so a setup step that fails
// stops the benchmark instead of timing a half-built store.
template <typename T>
T must(Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}
void must(Status s) {
  if (!s.ok()) throw std::runtime_error(s.error().to_string());
}

// Each call draws a fresh uuid, so repeated calls give distinct automations that are enabled, run
// /bin/true hourly and time out after five minutes.
Automation automation(const fs::path& workspace) {
  Automation a;
  a.id = uuid_v4();
  a.workspace = workspace.string();
  a.version = 1;
  a.config.name = "Nightly check";
  a.config.execution = CommandExecution{"/bin/true", {}};
  a.config.interval_minutes = 60;
  a.config.first_run_at = kFarFuture;
  a.config.timeout_minutes = 5;
  a.config.enabled = true;
  a.next_run_at = kFarFuture;
  return a;
}

// Prepares a new statement on every call, with enabled fixed at 1 and deleted at 0, and the config
// stored as its JSON text.
void insert_automation(TaskStore& store, const Automation& a) {
  auto stmt = must(Statement::prepare(store.get(), "INSERT INTO automations(id,workspace,version,config,enabled,"
                                                   "next_run_at,deleted) VALUES(?1,?2,?3,?4,1,?5,0)"));
  must(stmt.bind_text(1, a.id));
  must(stmt.bind_text(2, a.workspace));
  must(stmt.bind_int64(3, a.version));
  must(stmt.bind_text(4, automation_config_to_json(a.config)));
  must(stmt.bind_int64(5, a.next_run_at));
  must(stmt.run());
}

void insert_run(Statement& stmt, const AutomationRun& run, int64_t created_at, const std::string& owner) {
  std::string record;
  automation_run_to_json(run, record);
  // Resetting before binding lets one prepared statement serve every row; the bind order must
  // match the ?1 to ?7 placeholders of kInsertRun.
  must(stmt.reset());
  must(stmt.bind_text(1, run.id));
  must(stmt.bind_text(2, run.automation.id));
  must(stmt.bind_text(3, run.automation.workspace));
  must(stmt.bind_text(4, run.status));
  must(stmt.bind_int64(5, created_at));
  must(stmt.bind_text(6, owner));
  must(stmt.bind_text(7, record));
  must(stmt.run());
}

constexpr const char* kInsertRun =
    "INSERT INTO automation_runs(id,automation_id,workspace,status,created_at,owner,record) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7)";

// Test fixture that owns a private store in a fresh temporary directory, the runner state and the
// live workers that every pass reads and updates.
struct Scheduler {
  explicit Scheduler(const std::string& executable = "/bin/false") {
    dir = fs::temp_directory_path() / ("qh-scheduler-bench-" + uuid_v4());
    store.emplace(must(task_store_open_at(dir)));
    // fs::canonical throws for a path that does not exist, so it runs only after the store has
    // been opened at dir; the state's owner id is then claimed as scheduler owner.
    state = runner_state_new(fs::canonical(dir), executable, uuid_v4());
    must(claim_scheduler_owner(*store, state->owner));
  }
  // Sets stop and keeps passing, ignoring errors, until every worker is gone; the store is closed
  // before its directory is removed, and the error_code overload keeps a failed removal from
  // throwing out of a destructor.
  ~Scheduler() {
    state->stop.store(true);
    while (!workers.empty()) (void)scheduler_pass(*state, *store, workers);
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void pass() { must(scheduler_pass(*state, *store, workers)); }

  fs::path dir;
  // Optional so it can be opened once dir is known and closed before dir is deleted.
  std::optional<TaskStore> store;
  std::shared_ptr<RunnerState> state;
  SchedulerWorkers workers;
};

// All 101,000 inserts share one immediate transaction. Runs cycle over the 1,000 automations, 100
// each; every third is "failed" and the rest "exited", and even indices belong to this scheduler's
// owner. For example, i = 3 gives automation 3, "failed", owner "earlier-owner".
void fill_busy_store(Scheduler& s) {
  std::vector<Automation> automations;
  auto tx = must(ImmediateTransaction::begin(s.store->get()));
  for (int i = 0; i < 1000; ++i) {
    automations.push_back(automation(s.dir));
    insert_automation(*s.store, automations.back());
  }
  auto stmt = must(Statement::prepare(s.store->get(), kInsertRun));
  for (int i = 0; i < 100000; ++i) {
    AutomationRun run;
    run.id = uuid_v4();
    run.automation = automations[static_cast<size_t>(i) % automations.size()];
    run.trigger = "schedule";
    run.status = (i % 3 == 0) ? "failed" : "exited";
    run.started_at = 1700000000000 + i;
    run.finished_at = 1700000001000 + i;
    run.stdout_text = "ok\n";
    insert_run(stmt, run, 1700000000000 + i, i % 2 == 0 ? s.state->owner : "earlier-owner");
  }
  must(tx.commit());
}

void BM_PassEmptyStore(benchmark::State& bs) {
  Scheduler s;
  for (auto _ : bs) s.pass();
}
BENCHMARK(BM_PassEmptyStore)->Unit(benchmark::kMicrosecond);

// Filling the store happens before the timed loop, so only passes are measured.
void BM_PassBusyStore(benchmark::State& bs) {
  Scheduler s;
  fill_busy_store(s);
  for (auto _ : bs) s.pass();
}
BENCHMARK(BM_PassBusyStore)->Unit(benchmark::kMicrosecond);

void BM_PassTwoLiveWorkers(benchmark::State& bs) {
  const fs::path script = fs::temp_directory_path() / ("qh-scheduler-bench-worker-" + uuid_v4());
  {
    // Runs until its lease ends, recording nothing.
    std::ofstream out(script);
    out << "#!/bin/sh\nexec cat >/dev/null\n";
  }
  // owner_all makes the script executable for the worker launch.
  fs::permissions(script, fs::perms::owner_all);
  {
    // Scoped so the Scheduler's destructor stops the workers before the script is deleted.
    Scheduler s(script.string());
    {
      auto stmt = must(Statement::prepare(s.store->get(), kInsertRun));
      const Automation a = automation(s.dir), b = automation(s.dir);
      insert_automation(*s.store, a);
      insert_automation(*s.store, b);
      for (const Automation* owner : {&a, &b}) {
        AutomationRun run;
        run.id = uuid_v4();
        run.automation = *owner;
        run.trigger = "schedule";
        run.status = "queued";
        // 1 << 20 is 1,048,576 bytes, so each run record holds 2 MiB of output across stdout and
        // stderr.
        run.stdout_text = std::string(1 << 20, 'o');
        run.stderr_text = std::string(1 << 20, 'e');
        insert_run(stmt, run, 1700000000000, s.state->owner);
      }
    }
    // This untimed pass should launch both queued runs; the check fails the case if it did not, so
    // the timed loop always measures two live workers.
    s.pass();  // starts both
    if (s.workers.runs.size() != 2) throw std::runtime_error("workers did not start");
    for (auto _ : bs) s.pass();
  }
  fs::remove(script);
}
BENCHMARK(BM_PassTwoLiveWorkers)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
