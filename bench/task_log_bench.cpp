// The task log at size: 100,000 rows over 50 projects, task texts of about
// nine words drawn so that a word occurs in one row, in a few dozen, in a
// quarter or in two thirds of the rows.
//
// One run; each figure is the median of 50:
//   search: `memory search`'s query for one word of each class, two words
//     and a word in no row (target: every search under 10 ms), printed beside
//     the plain statement over ids on the same file and `grep -c` of the word
//     over the row texts written to a file (the brute-force floor);
//   upsert: a new row into the 100,000-row log against one into an empty log
//     (target: within 2x);
//   recent: the five newest rows of one project and of all (target: under
//     1 ms), and the projects by recency.
//
// Build in Release with -DQUILLHART_BENCH=ON and run bench/bench_task_log_bench.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dot/task_log.h"
#include "store/sqlite_db.h"
#include "store/statement.h"

namespace {

constexpr int kRows = 100000;
constexpr int kProjects = 50;
constexpr int kSamples = 50;
constexpr int kDozenWords = 3000;  // each in about 33 rows
constexpr int kFillerWords = 4000;

using Clock = std::chrono::steady_clock;

double median_ms(const std::function<void()>& run, const std::function<void()>& setup = {}) {
  std::vector<double> ms;
  for (int i = 0; i < kSamples; ++i) {
    if (setup) setup();
    const auto start = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::nth_element(ms.begin(), ms.begin() + kSamples / 2, ms.end());
  return ms[kSamples / 2];
}

void die(const std::string& what) {
  std::fprintf(stderr, "task_log_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(qh::Result<T> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().to_string());
  return std::move(r).value();
}

void must_ok(const qh::Status& s, const char* what) {
  if (!s.ok()) die(std::string(what) + ": " + s.error().to_string());
}

qh::TaskLogRow bench_row(int i, std::mt19937& rng) {
  std::uniform_int_distribution<int> filler(0, kFillerWords - 1);
  std::uniform_int_distribution<int> dozen(0, kDozenWords - 1);
  std::uniform_real_distribution<double> share(0, 1);
  std::string task = "uniq" + std::to_string(i) + " dz" + std::to_string(dozen(rng));
  int words = 2;
  if (share(rng) < 0.25) {
    task += " quart";
    ++words;
  }
  if (share(rng) < 2.0 / 3.0) {
    task += " common";
    ++words;
  }
  while (words < 9) {
    task += " f" + std::to_string(filler(rng));
    ++words;
  }
  qh::TaskLogRow row;
  row.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
  row.ts = 1700000000 + i * 60 + static_cast<int>(rng() % 120);  // roughly in order, with overlaps
  row.project = "/home/dev/project" + std::to_string(i % kProjects);
  row.agent = "codex";
  row.task = task;
  row.result = "done, 1 file changed, tests pass";
  return row;
}

void run_bench() {
  const auto dir = std::filesystem::temp_directory_path() / ("qh-task-log-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto big_home = dir / "big";
  const auto empty_home = dir / "empty";
  const auto texts = dir / "texts.txt";

  std::printf("building a log of %d rows over %d projects...\n", kRows, kProjects);
  auto store = must(qh::dot_db_open_in(big_home), "open");
  if (!store.fts) die("this SQLite has no FTS5");
  must_ok(qh::sqlite_exec(store.db.get(), "PRAGMA synchronous=OFF"), "pragma");
  std::mt19937 rng(42);
  {
    std::ofstream out(texts);
    for (int i = 0; i < kRows; ++i) {
      const auto row = bench_row(i, rng);
      must_ok(qh::task_log_upsert(store, row), "upsert");
      out << row.project << ' ' << row.agent << ' ' << row.task << ' ' << row.result << '\n';
    }
  }
  must_ok(qh::sqlite_exec(store.db.get(), "PRAGMA synchronous=FULL"), "pragma");

  struct Query {
    const char* label;
    std::vector<std::string> words;
  };
  const std::vector<Query> queries = {
      {"one row", {"uniq54321"}},  {"a few dozen", {"dz1234"}},        {"a quarter", {"quart"}},
      {"two thirds", {"common"}},  {"two words", {"quart", "common"}}, {"no match", {"zzznothere"}},
  };
  std::printf("\n%-12s %8s %12s %14s %12s\n", "search", "rows", "ours ms", "by id ms", "grep -c ms");
  auto literal = must(qh::Statement::prepare(store.db.get(),
                                             "SELECT id, ts, project, agent, task, result, links, worktree, pinned "
                                             "FROM task_log WHERE id IN (SELECT id FROM task_log_fts WHERE "
                                             "task_log_fts MATCH ?1) ORDER BY ts DESC LIMIT ?2"),
                      "prepare");
  double worst = 0;
  for (const auto& q : queries) {
    size_t found = 0;
    const double ours = median_ms([&] {
      auto rows = must(qh::task_log_search(store, q.words), "search");
      found = rows.size();
      benchmark::DoNotOptimize(rows);
    });
    worst = std::max(worst, ours);
    std::string expr;
    for (const auto& w : q.words) expr += (expr.empty() ? "\"" : " \"") + w + "\"";
    const double by_id = median_ms([&] {
      must_ok(literal.reset(), "reset");
      must_ok(literal.bind(expr, int64_t{20}), "bind");
      while (must(literal.step(), "step")) {
      }
    });
    const std::string grep = "grep -c -w '" + q.words.front() + "' '" + texts.string() + "' >/dev/null";
    const double grep_ms = median_ms([&] { benchmark::DoNotOptimize(std::system(grep.c_str())); });
    std::printf("%-12s %8zu %12.3f %14.3f %12.3f\n", q.label, found, ours, by_id, grep_ms);
  }

  int next = kRows;
  const double upsert_big = median_ms([&] { must_ok(qh::task_log_upsert(store, bench_row(next++, rng)), "upsert"); });
  // Each sample goes into a new, empty log.
  qh::TaskLogStore empty;
  int fresh = 0;
  const double upsert_empty = median_ms(
      [&] { must_ok(qh::task_log_upsert(empty, bench_row(fresh, rng)), "upsert"); },
      [&] { empty = must(qh::dot_db_open_in(empty_home / std::to_string(++fresh)), "open"); });
  const double recent_one =
      median_ms([&] { benchmark::DoNotOptimize(must(qh::task_log_recent(store, std::filesystem::path("/home/dev/project7")), "recent")); });
  const double recent_all = median_ms([&] { benchmark::DoNotOptimize(must(qh::task_log_recent(store, std::nullopt), "recent")); });
  const double projects = median_ms([&] { benchmark::DoNotOptimize(must(qh::task_log_projects_by_recency(store), "projects")); });

  std::printf("\nupsert at %d rows   %8.3f ms\n", kRows, upsert_big);
  std::printf("upsert, empty log   %8.3f ms   (ratio %.2f, target at most 2)\n", upsert_empty, upsert_big / upsert_empty);
  std::printf("recent, one project %8.3f ms   (target under 1)\n", recent_one);
  std::printf("recent, all         %8.3f ms   (target under 1)\n", recent_all);
  std::printf("projects by recency %8.3f ms\n", projects);
  std::printf("slowest search      %8.3f ms   (target under 10)\n", worst);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
  run_bench();
  return 0;
}
