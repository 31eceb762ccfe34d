// Newest-session discovery over a large generated Claude store: 10,000
// session files, either in one project directory or spread over 200. The
// worst case (only the oldest file belongs to the workspace, or none does)
// reads the head of every file; the work must grow with the number of files,
// not with their size, so each case runs with small and with large files.
// The usual case (every file belongs to the workspace) reads one file, so
// its cost is the listing and one metadata read per file.
//
// Each case also times `find` listing the same files with their modification
// times and reports `find_ratio`, the discovery's time over find's (find's
// time includes starting it). The listing alone should stay within twice
// find's time.
//
//   build/rel/bench/bench_newest_session_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "adapters/latest_session.h"
#include "adapters/shared/claude_sessions.h"
#include "measure.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 10000;

void set_mtime(const fs::path& p, long secs) {
  struct timespec t[2];
  t[0].tv_sec = secs;
  t[0].tv_nsec = 0;
  t[1] = t[0];
  utimensat(AT_FDCWD, p.c_str(), t, 0);
}

// One generated store, kept for the whole run and removed at exit.
struct Store {
  fs::path root;
  fs::path cfg;
  fs::path workspace;

  Store(int projects, size_t file_bytes, bool all_workspace) {
    char tmpl[] = "/tmp/quillhart-bench-XXXXXX";
    root = mkdtemp(tmpl);
    cfg = root / "claude";
    workspace = root / "work" / "proj";
    fs::create_directories(workspace);
    const std::string ws = workspace.string();
    const std::string padding_line =
        "{\"type\":\"assistant\",\"message\":{\"content\":\"" + std::string(200, 'p') + "\"}}\n";
    for (int i = 0; i < kFiles; ++i) {
      const int project = i % projects;
      const fs::path dir = project == 0 ? cfg / "projects" / qh::encode_claude_project_dir(workspace)
                                        : cfg / "projects" / ("-other-project-" + std::to_string(project));
      fs::create_directories(dir);
      const fs::path file = dir / ("session-" + std::to_string(i) + ".jsonl");
      // Either every file belongs to the workspace, or file 0, the oldest,
      // is the only one of the workspace and the others belong to other
      // directories.
      const std::string cwd =
          all_workspace || i == 0 ? ws : root.string() + "/work/other-" + std::to_string(i % 97);
      std::ofstream out(file, std::ios::binary);
      out << "{\"type\":\"summary\",\"summary\":\"generated session " << i << "\"}\n";
      out << "{\"type\":\"user\",\"cwd\":\"" << cwd << "\",\"sessionId\":\"s" << i
          << "\",\"message\":{\"role\":\"user\",\"content\":\"hello\"}}\n";
      size_t written = 200;
      while (written < file_bytes) {
        out << padding_line;
        written += padding_line.size();
      }
      out.close();
      set_mtime(file, 1700000000L + i);
    }
  }

  // The median of several runs of find over the store, as deep as the
  // discovery looks.
  static double time_find(const fs::path& projects) {
    const std::string cmd = "find '" + projects.string() + "' -maxdepth 3 -type f -printf '%T@ %p\\n' >/dev/null";
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (std::system(cmd.c_str()) != 0) return 0;
      runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  }
  ~Store() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Store& store(int projects, size_t file_bytes, bool all_workspace) {
  static std::map<std::tuple<int, size_t, bool>, std::unique_ptr<Store>> stores;
  auto& s = stores[{projects, file_bytes, all_workspace}];
  if (!s) s = std::make_unique<Store>(projects, file_bytes, all_workspace);
  return *s;
}

// args: number of project directories, file size in bytes, which files the
// workspace owns: 2 = all (the newest is found at once), 1 = only the
// oldest, 0 = none.
void BM_NewestClaudeSession(benchmark::State& state) {
  const int owns = static_cast<int>(state.range(2));
  Store& s = store(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)), owns == 2);
  const fs::path workspace = owns != 0 ? s.workspace : s.root / "work" / "nobody";
  const std::string expected = owns == 2 ? "s" + std::to_string(kFiles - 1) : "s0";
  // Timed next to the discovery, so both see the same cache and load.
  const double find_seconds = Store::time_find(s.cfg / "projects");
  double seconds = 0;
  const qh::AgentInstall install{"/usr/bin/false", "unknown", s.cfg, "env"};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto found = qh::find_latest_native_session(qh::AgentKind::Claude, install, workspace);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(found);
    if (owns != 0 && (!found || found->id != expected)) state.SkipWithError("wrong session found");
  }
  if (find_seconds > 0 && state.iterations() > 0) {
    state.counters["find_ratio"] = seconds / static_cast<double>(state.iterations()) / find_seconds;
  }
  state.counters["files"] = kFiles;
  state.counters["per_file_us"] = benchmark::Counter(static_cast<double>(kFiles) * state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_rss_MiB"] = qh::bench::peak_rss_mib();
}

}  // namespace

BENCHMARK(BM_NewestClaudeSession)
    ->ArgNames({"projects", "file_bytes", "owns"})
    ->Args({1, 4096, 2})
    ->Args({200, 4096, 2})
    ->Args({1, 4096, 1})
    ->Args({1, 65536, 1})
    ->Args({200, 4096, 1})
    ->Args({200, 65536, 1})
    ->Args({200, 4096, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
