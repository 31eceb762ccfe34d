// Token usage and handoff extraction over large generated transcripts.
//
// Reads the files that bench/transcript_bench.sh generates (claude-<MiB>.jsonl
// and codex-<MiB>.jsonl in $QH_BENCH_TRANSCRIPTS); without that variable it
// writes one small pair itself so the binary also runs on its own. Each case
// reports throughput and the process's peak resident memory; run one case
// per process (--benchmark_filter) for a peak that belongs to that case alone.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "adapters/session_ref.h"
#include "adapters/transcript/native_transcript.h"
#include "adapters/usage/token_usage.h"
#include "measure.h"

namespace fs = std::filesystem;

namespace {

// Only native_path differs between cases; the id "bench" and cwd "/w" are fixed.
qh::SessionRef ref_to(const fs::path& p) {
  qh::SessionRef r;
  r.id = "bench";
  r.cwd = "/w";
  r.native_path = p;
  return r;
}

// The file size is read once before the loop; bytes processed is that size times the iteration
// count. A failed read skips the case with its error text, and the peak-memory counter covers the
// whole process up to this point.
void token_usage(benchmark::State& state, qh::AgentKind agent, fs::path path) {
  const auto size = static_cast<int64_t>(fs::file_size(path));
  for (auto _ : state) {
    auto u = qh::read_session_token_usage(agent, ref_to(path));
    if (!u.ok()) state.SkipWithError(u.error().to_string().c_str());
    benchmark::DoNotOptimize(u);
  }
  state.SetBytesProcessed(size * state.iterations());
  state.counters["peak_rss_MiB"] = qh::bench::peak_rss_mib();
}

void extraction(benchmark::State& state, qh::AgentKind agent, fs::path path) {
  const auto size = static_cast<int64_t>(fs::file_size(path));
  // The install points at /bin/true with version "1", source "path", and the transcript's own
  // directory as its configuration directory.
  const qh::AgentInstall install{"/bin/true", "1", path.parent_path(), "path"};
  for (auto _ : state) {
    auto t = qh::extract_native_transcript(agent, install, ref_to(path));
    if (!t.ok()) state.SkipWithError(t.error().to_string().c_str());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(size * state.iterations());
  state.counters["peak_rss_MiB"] = qh::bench::peak_rss_mib();
}

// A small pair for runs without the script.
fs::path default_dir() {
  // Files that already exist are kept, so repeated runs reuse the same pair.
  const fs::path dir = fs::temp_directory_path() / "quillhart-transcript-bench";
  fs::create_directories(dir);
  const auto write = [&](const char* name, const std::string& line, int repeat) {
    const fs::path p = dir / name;
    if (fs::exists(p)) return;
    std::ofstream out(p);
    const size_t hole = line.find('#');
    for (int i = 0; i < repeat; ++i) {
      // The '#' in the template is replaced by i / 3, so three consecutive lines share a number: i
      // = 0 to 2 give 0, i = 3 to 5 give 1. The Claude file thus repeats each message id three
      // times.
      out << line.substr(0, hole) << i / 3 << line.substr(hole + 1) << "\n";
    }
  };
  write("claude-1.jsonl",
        R"({"type":"assistant","message":{"id":"m#","model":"claude-sonnet-4-5","content":[{"type":"text","text":"working on it"}],"usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":3000}}})",
        6000);
  write("codex-1.jsonl",
        R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":#,"output_tokens":2},"last_token_usage":{"input_tokens":5}}}})",
        8000);
  return dir;
}

// Registers the cases while globals are constructed, so the benchmarks exist before
// BENCHMARK_MAIN's main runs. Files are sorted by size so the smaller cases come first. A stem
// beginning "claude" selects Claude and any other stem Codex. "claude-200" becomes the label
// "claude/200MiB". Files under 64u << 20 (67,108,864 bytes) get five iterations, larger ones one.
struct Registrar {
  Registrar() {
    const char* env = std::getenv("QH_BENCH_TRANSCRIPTS");
    const fs::path dir = env ? fs::path(env) : default_dir();
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".jsonl") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
      return fs::file_size(a) < fs::file_size(b);
    });
    for (const fs::path& f : files) {
      const std::string stem = f.stem().string();  // claude-200
      const qh::AgentKind agent = stem.rfind("claude", 0) == 0 ? qh::AgentKind::Claude : qh::AgentKind::Codex;
      const std::string label = stem.substr(0, stem.find('-')) + "/" + stem.substr(stem.find('-') + 1) + "MiB";
      const auto size = fs::file_size(f);
      const int iterations = size < (64u << 20) ? 5 : 1;
      benchmark::RegisterBenchmark(("TokenUsage/" + label).c_str(), token_usage, agent, f)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(iterations);
      benchmark::RegisterBenchmark(("HandoffExtraction/" + label).c_str(), extraction, agent, f)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(iterations);
    }
  }
};

const Registrar registrar;

}  // namespace

BENCHMARK_MAIN();
