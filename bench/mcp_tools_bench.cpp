// The MCP tool catalogue as `tools/list` and `tools/call` use it.
//
// BM_ToolsListAgainstJq, one run: the `tools` array of `tools/list` made from
// the catalogue and written as compact JSON 1,000 times, against `jq -c .`
// re-printing the same 1,000 arrays from a file (one per line). Target: the
// ratio counter at most 0.4.
// BM_FindToolByName: one look-up by name, cycling through the 33 names and
// one unknown name, as `tools/call` does for every call. Target: median at
// most 10 us.
//
// Build in Release with -DQUILLHART_BENCH=ON and run bench/bench_mcp_tools_bench.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/writer.h"
#include "mcp_server/tools/catalogue.h"

namespace {

constexpr int kToolsListRounds = 1000;

std::string tools_list_text() {
  auto text = qh::json_to_string(qh::mcp_tools_list_json());
  return text.ok() ? *text : std::string();
}

void BM_ToolsListAgainstJq(benchmark::State& state) {
  const std::string one = tools_list_text();
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("qh-mcp-tools-" + std::to_string(::getpid()) + ".jsonl");
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < kToolsListRounds; ++i) out << one << '\n';
  }
  const std::string jq = "jq -c . '" + file.string() + "' >/dev/null";
  using Clock = std::chrono::steady_clock;
  double ours_s = 0;
  double jq_s = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kToolsListRounds; ++i) {
      auto text = qh::json_to_string(qh::mcp_tools_list_json());
      if (!text.ok() || text->size() != one.size()) {
        state.SkipWithError("the tools list came out differently");
        break;
      }
      bytes += text->size();
      benchmark::DoNotOptimize(text);
    }
    const auto made = Clock::now();
    if (std::system(jq.c_str()) != 0) state.SkipWithError("jq failed");
    const auto reprinted = Clock::now();
    const double ours = std::chrono::duration<double>(made - start).count();
    ours_s += ours;
    jq_s += std::chrono::duration<double>(reprinted - made).count();
    state.SetIterationTime(ours);
  }
  std::filesystem::remove(file);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["ours_ms"] = ours_s * 1000 / static_cast<double>(state.iterations());
  state.counters["jq_ms"] = jq_s * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = jq_s > 0 ? ours_s / jq_s : 0;
}
BENCHMARK(BM_ToolsListAgainstJq)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FindToolByName(benchmark::State& state) {
  std::vector<std::string> names;
  for (const qh::McpToolDef& tool : qh::mcp_build_tool_catalogue()) names.emplace_back(tool.name);
  names.emplace_back("no_such_tool");
  size_t next = 0;
  for (auto _ : state) {
    const qh::McpToolDef* tool = qh::mcp_find_tool(names[next]);
    benchmark::DoNotOptimize(tool);
    next = next + 1 == names.size() ? 0 : next + 1;
  }
}
BENCHMARK(BM_FindToolByName)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
