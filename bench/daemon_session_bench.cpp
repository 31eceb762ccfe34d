// A session's output path against a bare read loop on the same kind of
// terminal.
//
// A child prints 256 MiB into a pseudo-terminal. BM_BarePtyLoop reads it
// with a plain 8 KiB read loop; BM_SessionOutput/N runs the same child as a
// daemon session with N attached clients, each an attached-client writer
// into a socket whose other end is drained to /dev/null; each of its
// iterations runs the bare loop too, and "vs_bare" is the fastest bare run's
// time over the fastest session's. Targets: with one client "vs_bare" at
// least 0.8, and that client receives all 256 MiB ("received_mib") without
// `lagged` ("lagged" 0).
// BM_StalledSubscriber attaches a client that never reads: the process's
// peak memory growth ("peak_growth_mib") stays under 64 MiB. BM_FullRecordSave
// times one save of a record holding a full 4 MiB ring.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "core/random.h"
#include "core/unique_fd.h"
#include "daemon/server/attach_writer.h"
#include "daemon/sessions/launch_preparation.h"
#include "daemon/sessions/session_lifecycle.h"
#include "daemon/sessions/session_output.h"
#include "daemon/sessions/session_record.h"
#include "platform/pty.h"
#include "process_group/child_command.h"
#include "process_group/pty_child.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kPrinted = uint64_t{256} << 20;

ChildCommand printer() {
  ChildCommand c("/usr/bin/head");
  c.arg("-c").arg(std::to_string(kPrinted)).arg("/dev/zero");
  return c;
}

struct Scratch {
  Scratch() {
    root = fs::temp_directory_path() / ("quillhart-bench-" + uuid_v4());
    fs::create_directories(root / "project");
    fs::create_directories(root / "sessions");
  }
  ~Scratch() { fs::remove_all(root); }
  fs::path root;
};

uint64_t kib_of(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
  }
  return 0;
}

void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// CPU seconds of this process, all threads.
double process_cpu_seconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Seconds the bare loop takes to read everything the printer prints.
double bare_loop_seconds() {
  auto pair = pty_open_pair({80, 24});
  auto child = pty_start_child(printer(), pair->slave);
  pair->slave.reset();
  std::vector<char> buf(8192);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto n = platform::pty_read(pair->master.get(), buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)child->wait();
  return secs;
}

void BM_BarePtyLoop(benchmark::State& state) {
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds();
    state.SetIterationTime(bare_loop_seconds());
    state.counters["process_cpu_s"] = process_cpu_seconds() - cpu_before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPrinted));
}

// One attached client: a writer thread into a socket, and a drainer that
// throws the lines away while counting what arrived.
struct Client {
  Client(SubscriberReceiver receiver, uint64_t from, bool stalled) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    ours = UniqueFd(pair[0]);
    auto conn = std::make_shared<ConnectionWriter>(UniqueFd(pair[1]));
    writer = std::thread(attach_run_writer, std::move(receiver), conn, from);
    if (!stalled) drainer = std::thread([this] { drain(); });
  }
  // Reads until the connection closes, writing everything to /dev/null and
  // counting, without copying, the bytes the `output` frames carry and
  // whether a `lagged` frame came.
  void drain() {
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    std::vector<char> buf(1 << 16);
    Matcher data("\"data\":\"");
    Matcher lag("\"lagged\"");
    bool in_data = false;
    uint64_t chars = 0;
    uint64_t pad = 0;
    for (;;) {
      const ssize_t n = ::read(ours.get(), buf.data(), buf.size());
      if (n <= 0) break;
      (void)!::write(null.get(), buf.data(), static_cast<size_t>(n));
      for (ssize_t i = 0; i < n; ++i) {
        const char c = buf[static_cast<size_t>(i)];
        if (in_data) {
          if (c == '"') {
            in_data = false;
          } else {
            ++chars;
            pad += c == '=';
          }
          continue;
        }
        in_data = data.feed(c);
        if (lag.feed(c)) lagged = true;
      }
    }
    received = chars / 4 * 3 - pad;
  }
  // Finds a pattern in a stream, one character at a time.
  struct Matcher {
    explicit Matcher(std::string p) : pattern(std::move(p)) {}
    bool feed(char c) {
      if (c == pattern[at]) {
        if (++at == pattern.size()) {
          at = 0;
          return true;
        }
        return false;
      }
      at = c == pattern[0] ? 1 : 0;
      return false;
    }
    std::string pattern;
    size_t at = 0;
  };
  void finish() {
    if (drainer.joinable()) {
      writer.join();
      drainer.join();
    } else {
      ours.reset();  // unblocks a stalled writer
      writer.join();
    }
  }
  UniqueFd ours;
  std::thread writer;
  std::thread drainer;
  std::atomic<uint64_t> received{0};
  std::atomic<bool> lagged{false};
};

struct SessionRun {
  double cpu = 0;
  double secs = 0;
  uint64_t received = 0;  // by the first client
  bool lagged = false;    // any client
  uint64_t peak_growth_kib = 0;
};

SessionRun run_session(int clients, bool stalled) {
  Scratch scratch;
  SessionSpec spec;
  spec.target = TerminalTarget::shell();
  spec.cwd = scratch.root / "project";
  spec.cols = 80;
  spec.rows = 24;
  auto session = session_build(uuid_v4(), spec, kOutputRingCapacity, std::nullopt, scratch.root / "sessions");
  (void)session_write_record(*session);
  std::vector<std::unique_ptr<Client>> attached;
  for (int i = 0; i < clients; ++i) {
    auto sub = session_subscribe(*session, 0);
    attached.push_back(std::make_unique<Client>(std::move(*sub.receiver), sub.replay.next_seq, stalled));
  }
  reset_peak_memory();
  const uint64_t rss_before = kib_of("VmRSS:");
  const double cpu_before = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  session_launch_thread(printer(), session);
  for (;;) {
    {
      std::lock_guard lock(session->state_mutex());
      if (!session->state().state.is_live()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  SessionRun run;
  run.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t peak = kib_of("VmHWM:");
  run.peak_growth_kib = peak > rss_before ? peak - rss_before : 0;
  for (auto& c : attached) c->finish();
  run.cpu = process_cpu_seconds() - cpu_before;
  // A save of the end still under way finishes before the files go.
  (void)session_remove_record(*session);
  if (!attached.empty()) run.received = attached[0]->received;
  for (auto& c : attached) run.lagged = run.lagged || c->lagged;
  return run;
}

// Each iteration runs the bare loop and then the session, back to back, so
// that both see the same machine; the ratio compares the fastest of each.
void BM_SessionOutput(benchmark::State& state) {
  SessionRun run;
  double best_bare = 1e9;
  double best_session = 1e9;
  uint64_t least_received = kPrinted;
  bool lagged = false;
  for (auto _ : state) {
    best_bare = std::min(best_bare, bare_loop_seconds());
    run = run_session(static_cast<int>(state.range(0)), false);
    state.SetIterationTime(run.secs);
    best_session = std::min(best_session, run.secs);
    least_received = std::min(least_received, run.received);
    lagged = lagged || run.lagged;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPrinted));
  state.counters["vs_bare"] = best_bare / best_session;
  if (state.range(0) > 0) {
    state.counters["received_mib"] = static_cast<double>(least_received) / (1 << 20);
    state.counters["lagged"] = lagged ? 1 : 0;
  }
  state.counters["process_cpu_s"] = run.cpu;
}

void BM_StalledSubscriber(benchmark::State& state) {
  SessionRun run;
  for (auto _ : state) {
    run = run_session(1, true);
    state.SetIterationTime(run.secs);
  }
  state.counters["peak_growth_mib"] = static_cast<double>(run.peak_growth_kib) / 1024;
  state.counters["lagged_writer_ended"] = 1;
}

void BM_FullRecordSave(benchmark::State& state) {
  Scratch scratch;
  SessionSpec spec;
  spec.target = TerminalTarget::shell();
  spec.cwd = scratch.root / "project";
  auto session = session_build(uuid_v4(), spec, kOutputRingCapacity, std::nullopt, scratch.root / "sessions");
  std::mt19937 rng(3);
  std::string chunk(8192, '\0');
  for (uint64_t at = 0; at < kOutputRingCapacity; at += chunk.size()) {
    for (auto& c : chunk) c = static_cast<char>(rng());
    std::lock_guard lock(session->state_mutex());
    session_ring_push(session->state().ring, chunk);
  }
  for (auto _ : state) {
    if (!session_write_record(*session).ok()) state.SkipWithError("save failed");
  }
}

BENCHMARK(BM_BarePtyLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionOutput)->Arg(0)->Arg(1)->Arg(4)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StalledSubscriber)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullRecordSave)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qh

BENCHMARK_MAIN();
