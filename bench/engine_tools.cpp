// What the engine tools cost on large inputs. Prints one JSON line.
//
//   bench_engine_tools evidence --dir DIR --mib 1024
//       Writes a bundle of that size under DIR, then in one run times
//       get_evidence over it and `openssl dgst -sha256` over the same file,
//       and measures the growth of the peak resident size during
//       get_evidence. Targets: ratio at most 1.3, growth at most 1 MiB.
//   bench_engine_tools jobs --home DIR [--rounds 200]
//       On a store filled beforehand (bench_job_store_load query --home DIR
//       --jobs 100000 fills one), the median time in ms of get_job on sampled
//       jobs and of list_jobs pages of 100 rows walked from the start.
//       Targets: each median at most 5 ms.
//
// Measure a release build; bench/engine_tools.sh runs both.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "maintenance/job_store/job_queries.h"
#include "maintenance/job_store/job_store_db.h"
#include "mcp_server/principal.h"
#include "mcp_server/tool_host.h"
#include "mcp_server/tools/catalogue.h"
#include "process_group/bounded.h"
#include "measure.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* bench_arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

double bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

qh::McpPrincipal bench_local() {
  qh::McpPrincipal p;
  p.tenant = "local";
  return p;
}

int bench_evidence(const std::filesystem::path& dir, uint64_t mib) {
  namespace fs = std::filesystem;
  const fs::path home = dir / "home";
  fs::create_directories(home / "maintenance-evidence" / "big");
  const fs::path file = home / "maintenance-evidence" / "big" / "evidence.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string chunk(1 << 20, ' ');
    std::mt19937_64 rng(7);
    for (auto& c : chunk) c = static_cast<char>('a' + rng() % 26);
    for (uint64_t i = 0; i < mib; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  // A job pointing at the bundle, made through the store.
  auto store = qh::job_store_open(home);
  if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().to_string().c_str()), 1;
  const std::string id = "job-0123456789abcdef0123456789abcdef";
  const std::string sql = fmt::format(
      "INSERT INTO jobs (job_id, tenant_id, owner, repository_id, repository, issue_number, state, created_at_ms, "
      "updated_at_ms, evidence_ref) VALUES ('{}', 'local', 'bench', 1, 'bench/repo', 1, 'completed', 1, 1, "
      "'maintenance-evidence/big')",
      id);
  if (auto r = qh::sqlite_exec(store->conn(), sql); !r.ok()) {
    return std::fprintf(stderr, "%s\n", r.error().to_string().c_str()), 1;
  }
  qh::EnginePaths paths;
  paths.data_home = home;
  // One call on a small bundle first: the store, SQLite's page cache and the
  // code the tool runs are paid once per process, so the growth measured
  // below is what the size of the bundle costs.
  fs::create_directories(home / "maintenance-evidence" / "small");
  { std::ofstream(home / "maintenance-evidence" / "small" / "evidence.json") << "{\"verified\":false}"; }
  const std::string small_id = "job-00000000000000000000000000000000";
  const std::string small_sql = fmt::format(
      "INSERT INTO jobs (job_id, tenant_id, owner, repository_id, repository, issue_number, state, created_at_ms, "
      "updated_at_ms, evidence_ref) VALUES ('{}', 'local', 'bench', 1, 'bench/repo', 2, 'completed', 1, 1, "
      "'maintenance-evidence/small')",
      small_id);
  if (auto r = qh::sqlite_exec(store->conn(), small_sql); !r.ok()) {
    return std::fprintf(stderr, "%s\n", r.error().to_string().c_str()), 1;
  }
  const qh::McpToolDef& get_evidence = *qh::mcp_find_tool("get_evidence");
  if (auto warm = qh::run_engine_tool(get_evidence, {{"job_id", small_id}}, bench_local(), paths); warm.index() != 0) {
    return std::fprintf(stderr, "%s\n", std::get<1>(warm).message.c_str()), 1;
  }
  const long rss_before = qh::bench::peak_rss_kib();
  auto start = Clock::now();
  auto answer = qh::run_engine_tool(get_evidence, {{"job_id", id}}, bench_local(), paths);
  const double tool_ms = qh::bench::ms_since(start);
  const long rss_growth = qh::bench::peak_rss_kib() - rss_before;
  if (answer.index() != 0) return std::fprintf(stderr, "%s\n", std::get<1>(answer).message.c_str()), 1;
  start = Clock::now();
  auto openssl = qh::run_bounded_command({"openssl", "dgst", "-sha256", file.string()}, 600);
  const double openssl_ms = qh::bench::ms_since(start);
  if (!openssl.ok() || openssl->exit_code() != 0) return std::fprintf(stderr, "openssl failed\n"), 1;
  const std::string digest = std::get<0>(answer)["evidence"]["digest"];
  const bool same = openssl->out_text().find(digest) != std::string::npos;
  const double ratio = tool_ms / openssl_ms;
  std::printf("%s\n", nlohmann::json{{"mib", mib},
                                     {"get_evidence_ms", tool_ms},
                                     {"openssl_ms", openssl_ms},
                                     {"ratio", ratio},
                                     {"rss_growth_kib", rss_growth},
                                     {"same_digest", same}}
                          .dump()
                          .c_str());
  fs::remove(file);
  return same && ratio <= 1.3 && rss_growth <= 1024 ? 0 : 1;
}

int bench_jobs(const std::filesystem::path& home, int rounds) {
  auto store = qh::job_store_open(home);
  if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().to_string().c_str()), 1;
  qh::JobPageRequest all;
  all.limit = 100;
  auto first = qh::job_store_list_jobs_page(*store, "local", {}, all);
  if (!first.ok() || first->jobs.empty()) return std::fprintf(stderr, "no jobs in the store\n"), 1;
  qh::EnginePaths paths;
  paths.data_home = home;
  std::vector<double> get_ms;
  std::vector<double> page_ms;
  nlohmann::json args = {{"limit", 100}};
  const qh::McpToolDef& get_job = *qh::mcp_find_tool("get_job");
  const qh::McpToolDef& list_jobs = *qh::mcp_find_tool("list_jobs");
  for (int i = 0; i < rounds; ++i) {
    const std::string& id = first->jobs[static_cast<size_t>(i) % first->jobs.size()].job_id;
    auto start = Clock::now();
    auto got = qh::run_engine_tool(get_job, {{"job_id", id}}, bench_local(), paths);
    get_ms.push_back(qh::bench::ms_since(start));
    if (got.index() != 0) return std::fprintf(stderr, "%s\n", std::get<1>(got).message.c_str()), 1;
    start = Clock::now();
    auto page = qh::run_engine_tool(list_jobs, args, bench_local(), paths);
    page_ms.push_back(qh::bench::ms_since(start));
    if (page.index() != 0) return std::fprintf(stderr, "%s\n", std::get<1>(page).message.c_str()), 1;
    const auto& next = std::get<0>(page)["next_cursor"];
    if (next.is_null()) {
      args.erase("cursor");
    } else {
      args["cursor"] = next;
    }
  }
  const double get_median = bench_median(get_ms);
  const double page_median = bench_median(page_ms);
  std::printf("%s\n", nlohmann::json{{"rounds", rounds}, {"get_job_median_ms", get_median},
                                     {"list_jobs_100_median_ms", page_median}}
                          .dump()
                          .c_str());
  return get_median <= 5 && page_median <= 5 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "evidence") {
    return bench_evidence(bench_arg(argc, argv, "--dir", "/tmp"), std::stoull(bench_arg(argc, argv, "--mib", "1024")));
  }
  if (mode == "jobs") return bench_jobs(bench_arg(argc, argv, "--home", ""), std::stoi(bench_arg(argc, argv, "--rounds", "200")));
  std::fprintf(stderr, "usage: bench_engine_tools evidence --dir DIR [--mib N] | jobs --home DIR [--rounds N]\n");
  return 2;
}
