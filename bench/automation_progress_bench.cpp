// One progress step of an automation run against its parts. A step
// redacts both captured streams, saves the record through the active-run
// guard and reads the cancel request back; the target is at most 1.3 times
// one redaction of the same bytes plus the save. A stream that has not grown
// since the last step is not redacted again.
//
// Compare BM_ProgressStep with BM_RedactBothStreams + BM_SaveIfActive.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "automations/automation_run_json.h"
#include "automations/automation_run_store.h"
#include "redact/output_redaction.h"
#include "automations/runner/run_process.h"
#include "core/random.h"
#include "store/sqlite_db.h"
#include "store/statement.h"
#include "task_store/task_store.h"

namespace {

namespace fs = std::filesystem;
using namespace qh;

constexpr size_t kStream = 2 * 1024 * 1024;

// A build log: compiler lines, warnings, test output.
std::string build_log(size_t bytes, uint32_t seed) {
  static const char* const kLines[] = {
      "[ 42%] Building CXX object src/automations/CMakeFiles/core.dir/runner/run_worker.cpp.o\n",
      "/work/src/json/writer.cpp:120:17: warning: unused variable 'depth' [-Wunused-variable]\n",
      "[ RUN      ] RunQueueTest.LimitsOfActiveRuns\n",
      "[       OK ] RunQueueTest.LimitsOfActiveRuns (12 ms)\n",
      "Linking CXX executable quillhart_unit_tests\n",
      "npm WARN deprecated inflight@1.0.6: This module is not supported\n",
      "    at Object.<anonymous> (/work/node_modules/jest/bin/jest.js:12:3)\n",
      "ok   github.com/acme/widget/internal/store  0.412s  coverage: 81.2% of statements\n",
  };
  std::string out;
  out.reserve(bytes + 128);
  while (out.size() < bytes) {
    seed = seed * 1103515245u + 12345u;
    out += kLines[(seed >> 16) % (sizeof kLines / sizeof kLines[0])];
  }
  out.resize(bytes);
  return out;
}

struct Fixture {
  Fixture() {
    ::setenv("QH_BENCH_API_TOKEN", "bench-secret-token-value", 1);
    dir = fs::temp_directory_path() / ("qh-progress-bench-" + uuid_v4());
    store.emplace(std::move(task_store_open_at(dir)).value());
    out = build_log(kStream, 1);
    err = build_log(kStream, 2);
    run.id = uuid_v4();
    run.automation.id = uuid_v4();
    run.automation.workspace = "/work/project";
    run.automation.config.name = "Nightly";
    run.automation.config.execution = CommandExecution{"/usr/bin/make", {"test"}};
    run.trigger = "schedule";
    run.status = "running";
    (void)sqlite_exec(store->get(),
                      "INSERT INTO automations(id,workspace,version,config,enabled,next_run_at) VALUES('" +
                          run.automation.id + "','/work/project',1,'{}',1,0)");
    std::string record;
    automation_run_to_json(run, record);
    auto stmt = Statement::prepare(store->get(),
                                   "INSERT INTO automation_runs(id,automation_id,workspace,status,created_at,owner,"
                                   "record) VALUES(?1,?2,'/work/project','running',0,'o',?3)");
    (void)stmt->bind_text(1, run.id);
    (void)stmt->bind_text(2, run.automation.id);
    (void)stmt->bind_text(3, record);
    (void)stmt->run();
  }
  ~Fixture() {
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir;
  std::optional<TaskStore> store;
  std::string out;
  std::string err;
  AutomationRun run;
};

void BM_RedactBothStreams(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(redact_output_env_secrets(f.out));
    benchmark::DoNotOptimize(redact_output_env_secrets(f.err));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kStream);
}

void BM_SaveIfActive(benchmark::State& state) {
  Fixture f;
  f.run.stdout_text = redact_output_env_secrets(f.out);
  f.run.stderr_text = redact_output_env_secrets(f.err);
  for (auto _ : state) {
    if (!automation_run_save_if_active(*f.store, f.run).ok()) state.SkipWithError("save failed");
  }
}

// The parts of a save: reading the stored run back, and writing the record.
void BM_LoadRun(benchmark::State& state) {
  Fixture f;
  f.run.stdout_text = redact_output_env_secrets(f.out);
  f.run.stderr_text = redact_output_env_secrets(f.err);
  (void)automation_run_save_if_active(*f.store, f.run);
  for (auto _ : state) {
    if (!automation_run_load(*f.store, f.run.id).ok()) state.SkipWithError("load failed");
  }
}

void BM_EncodeRun(benchmark::State& state) {
  Fixture f;
  f.run.stdout_text = redact_output_env_secrets(f.out);
  f.run.stderr_text = redact_output_env_secrets(f.err);
  for (auto _ : state) {
    std::string text;
    automation_run_to_json(f.run, text);
    benchmark::DoNotOptimize(text);
  }
}

// Each step sees both streams one byte longer than the step before, so both
// are redacted again, as while a run is printing.
void BM_ProgressStep(benchmark::State& state) {
  Fixture f;
  RunProgress progress{*f.store, f.run, std::nullopt, f.dir, {}, std::chrono::steady_clock::now(), {}, {}, {}};
  std::optional<std::string> pause;
  size_t cut = 0;
  for (auto _ : state) {
    cut = 1 - cut;
    const std::string_view out = std::string_view(f.out).substr(0, kStream - cut);
    const std::string_view err = std::string_view(f.err).substr(0, kStream - cut);
    if (!run_progress_step(progress, out, err, 0, 0, pause).ok()) state.SkipWithError("step failed");
  }
}

// A quiet run: neither stream grew since the last step.
void BM_ProgressStepUnchanged(benchmark::State& state) {
  Fixture f;
  RunProgress progress{*f.store, f.run, std::nullopt, f.dir, {}, std::chrono::steady_clock::now(), {}, {}, {}};
  std::optional<std::string> pause;
  // The step before: both streams already redacted at these sizes.
  if (!run_progress_step(progress, f.out, f.err, 0, 0, pause).ok()) state.SkipWithError("step failed");
  for (auto _ : state) {
    if (!run_progress_step(progress, f.out, f.err, 0, 0, pause).ok()) state.SkipWithError("step failed");
  }
}

BENCHMARK(BM_RedactBothStreams)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveIfActive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressStep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressStepUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
