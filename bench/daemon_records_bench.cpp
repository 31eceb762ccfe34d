// Session records and output frames of the session daemon.
//
// Targets: loading 64 records of live sessions with full 4 MiB rings (which
// rewrites and flushes every record) within 1.5 times what writing and
// flushing the same 64 files takes, and under 5 s; 8 KiB `output` frames
// written and read at no less than half the speed of plain base64 over the
// same bytes. Compare BM_LoadRecords with BM_WriteRecords, and the frame
// benchmarks with BM_Base64Encode and BM_Base64Decode.
//
// The daemon loads its records once, at start, in a new process; each
// measured load runs so, in a new process of its own (this program started
// again). BM_LoadRecordsAgain loads into memory that an earlier load has
// used and freed, and BM_FillRings measures only filling 64 fresh 4 MiB
// rings in a new process: the share of loading that holding the output
// costs whatever the reader does.

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>

#include "core/hash.h"
#include "core/random.h"
#include "daemon/sessions/record_loader.h"
#include "daemon/protocol/response.h"
#include "daemon/sessions/session_record.h"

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

Result<std::shared_ptr<SessionRegistry>> load(const fs::path& root) {
  return daemon_load_session_records(root / "daemon", std::make_shared<NoLauncher>(), kOutputRingCapacity,
                                     std::chrono::seconds(0));
}

bool load_all(const fs::path& root) {
  auto registry = load(root);
  return registry.ok() && (*registry)->size() == 64;
}

// Runs this program again with `args` and reads the seconds it reports on
// its standard output; negative when that fails.
double seconds_in_new_process(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv{const_cast<char*>("daemon_records_bench")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return out.empty() ? -1 : std::stod(out);
}

// What the new process runs: the seconds `work` took, on standard output.
int report_seconds(const std::function<bool()>& work) {
  const auto start = std::chrono::steady_clock::now();
  if (!work()) return 1;
  std::printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}

void BM_LoadRecords(benchmark::State& state) {
  RecordsDir dir;
  for (auto& s : dir.sessions) (void)session_write_record(*s);
  for (auto _ : state) {
    const double seconds = seconds_in_new_process({"--load-records", dir.root.native()});
    if (seconds < 0) state.SkipWithError("load failed");
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_LoadRecords)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void BM_LoadRecordsAgain(benchmark::State& state) {
  RecordsDir dir;
  for (auto& s : dir.sessions) (void)session_write_record(*s);
  if (!load_all(dir.root)) state.SkipWithError("load failed");
  for (auto _ : state) {
    if (!load_all(dir.root)) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_LoadRecordsAgain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FillRings(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = seconds_in_new_process({"--fill-rings"});
    if (seconds < 0) state.SkipWithError("fill failed");
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_FillRings)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

bool fill_rings() {
  const std::string output = terminal_bytes(kOutputRingCapacity, 7);
  std::vector<OutputRing> rings;
  for (int i = 0; i < 64; ++i) {
    OutputRing& ring = rings.emplace_back(kOutputRingCapacity);
    for (size_t at = 0; at < output.size(); at += 8192) {
      session_ring_push(ring, std::string_view(output).substr(at, 8192));
    }
  }
  return rings.back().held() == kOutputRingCapacity;
}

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

int main(int argc, char** argv) {
  // The measured work of the benchmarks that need a new process.
  if (argc == 3 && std::string_view(argv[1]) == "--load-records") {
    return qh::report_seconds([&] { return qh::load_all(argv[2]); });
  }
  if (argc == 2 && std::string_view(argv[1]) == "--fill-rings") return qh::report_seconds(qh::fill_rings);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
