// Session records and output frames of the session daemon.
//
// Targets: loading 64 records of live sessions with full 4 MiB rings (which
// rewrites and flushes every record) within 1.5 times what writing and
// flushing the same 64 files takes, and under 5 s; 8 KiB `output` frames
// written and read at no less than half the speed of plain base64 over the
// same bytes. Compare BM_LoadRecords with BM_WriteRecords, and the frame
// benchmarks with BM_Base64Encode and BM_Base64Decode.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "core/hash.h"
#include "core/random.h"
#include "daemon/record_loader.h"
#include "daemon/response.h"
#include "daemon/session_record.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class NoLauncher : public SessionLauncher {
 public:
  Result<PreparedSessionLaunch> prepare_fresh(const SessionSpec&) override { return AppError("none"); }
  Result<PreparedSessionLaunch> prepare_resumed(const SessionSpec&) override { return AppError("none"); }
  Result<PreparedSessionLaunch> prepare(const SessionSpec&) override { return AppError("none"); }
};

std::string terminal_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

struct RecordsDir {
  RecordsDir() {
    root = fs::temp_directory_path() / ("quillhart-bench-" + uuid_v4());
    fs::create_directories(root / "project");
    fs::create_directories(root / "daemon" / "sessions");
    SessionSpec spec;
    spec.target = TerminalTarget::of(AgentKind::Claude);
    spec.cwd = root / "project";
    spec.cols = 120;
    spec.rows = 40;
    const std::string output = terminal_bytes(kOutputRingCapacity + 4096, 7);
    for (int i = 0; i < 64; ++i) {
      auto s = session_build(uuid_v4(), spec, kOutputRingCapacity, std::nullopt, root / "daemon" / "sessions");
      std::lock_guard lock(s->state_mutex());
      s->state().state = SessionState::running();
      s->state().pid = 1000 + static_cast<uint32_t>(i);
      for (size_t at = 0; at < output.size(); at += 8192) session_ring_push(s->state().ring, output.substr(at, 8192));
      sessions.push_back(std::move(s));
    }
  }
  ~RecordsDir() { fs::remove_all(root); }
  fs::path root;
  std::vector<std::shared_ptr<DaemonSession>> sessions;
};

void BM_WriteRecords(benchmark::State& state) {
  RecordsDir dir;
  for (auto _ : state) {
    for (auto& s : dir.sessions) {
      if (!session_write_record(*s).ok()) state.SkipWithError("write failed");
    }
  }
}
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LoadRecords(benchmark::State& state) {
  RecordsDir dir;
  for (auto& s : dir.sessions) (void)session_write_record(*s);
  for (auto _ : state) {
    auto registry = daemon_load_session_records(dir.root / "daemon", std::make_shared<NoLauncher>(),
                                                kOutputRingCapacity, std::chrono::seconds(0));
    if (!registry.ok() || (*registry)->size() != 64) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_LoadRecords)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

const std::string& chunk() {
  static const std::string bytes = terminal_bytes(8192, 3);
  return bytes;
}

void BM_Base64Encode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base64_encode(chunk()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk().size()));
}
BENCHMARK(BM_Base64Encode);

void BM_OutputFrameWrite(benchmark::State& state) {
  uint64_t seq = 0;
  for (auto _ : state) {
    auto text = response_to_json(response_output(seq, chunk()));
    benchmark::DoNotOptimize(text);
    seq += chunk().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk().size()));
}
BENCHMARK(BM_OutputFrameWrite);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = base64_encode(chunk());
  for (auto _ : state) benchmark::DoNotOptimize(base64_decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk().size()));
}
BENCHMARK(BM_Base64Decode);

void BM_OutputFrameRead(benchmark::State& state) {
  const std::string frame = *response_to_json(response_output(123456, chunk())) + "\n";
  for (auto _ : state) {
    auto response = response_from_json(frame);
    auto bytes = base64_decode(std::get<response::Output>(*response).data);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk().size()));
}
BENCHMARK(BM_OutputFrameRead);

}  // namespace
}  // namespace qh

BENCHMARK_MAIN();
