// Load driver for the maintenance job store: many processes working on one
// store at once, measured against plain SQLite writes with the same
// settings, plus recovery and the read queries at 100,000 jobs.
//
//   bench_job_store_load run --home DIR --procs N --jobs J
//       Creates J jobs (tenant local, owner local-operator, repository
//       bench/repo, issues 1..J) when the store has none, then N worker
//       processes (lease owner bench-<pid>) walk the queued jobs, lease what
//       they can and move each one queued -> admitted -> ... -> completed,
//       one transaction per step, until none is queued or every queued job
//       left is held by another owner (a worker that died after taking a
//       lease leaves its job so). Checks afterwards that every job was
//       completed once by one owner with gap-free events.
//   bench_job_store_load baseline --home DIR --procs N --count C
//       C minimal write transactions (one UPDATE, one INSERT) over N
//       processes, on a database opened with the store's settings.
//   bench_job_store_load recover --home DIR --at-ms T
//       Stale-lease recovery at time T; prints the blocked job ids.
//   bench_job_store_load query --home DIR --jobs 100000
//       Fills the store to that size in one transaction (50 repositories,
//       10 jobs failed, the rest completed) and prints the median time in ms
//       of page, page_repo_issue, page_state, events, get, expire and open.
//
// run and baseline print one JSON line: procs, jobs, transactions, seconds,
// per_second, p99_ms, busy_errors, other_errors, workers_failed; they exit 0
// only when the last three are 0 (and, for run, the check passed).
// Targets: run at 8 processes at least half the baseline rate with no busy
// error and p99 under 1 s; each query median under 5 ms, open under 20 ms.

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fd_io.h"
#include "json/writer.h"
#include "maintenance/job_store/job_create.h"
#include "maintenance/job_store/job_lease.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_queries.h"
#include "maintenance/job_store/job_recovery.h"
#include "maintenance/job_store/job_store_db.h"
#include "maintenance/job_store/job_write.h"
#include "platform/platform.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "store/private_store.h"
#include "store/sqlite_db.h"
#include "store/statement.h"

#include "job_queue_walk.h"
#include "measure.h"

namespace {

using namespace qh;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Args {
  std::string command;
  std::map<std::string, std::string> options;

  std::string get(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
  int64_t number(const std::string& name) const { return std::stoll(get(name)); }
};

// What one worker did.
struct Tally {
  uint64_t transactions = 0;
  uint64_t busy_errors = 0;
  uint64_t other_errors = 0;
  std::vector<double> latencies_ms;

  void merge(const Tally& t) {
    transactions += t.transactions;
    busy_errors += t.busy_errors;
    other_errors += t.other_errors;
    latencies_ms.insert(latencies_ms.end(), t.latencies_ms.begin(), t.latencies_ms.end());
  }
  std::string serialise() const {
    std::string out = fmt::format("{} {} {}", transactions, busy_errors, other_errors);
    for (double l : latencies_ms) out += fmt::format(" {:.3f}", l);
    return out;
  }
  static Tally parse(const std::string& text) {
    Tally t;
    std::istringstream in(text);
    in >> t.transactions >> t.busy_errors >> t.other_errors;
    double l = 0;
    while (in >> l) t.latencies_ms.push_back(l);
    return t;
  }
};

using qh::bench::ms_since;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// Times one store write, counting it when it committed and its failure kind
// when it did not (a job skipped because another worker has it is neither).
template <typename F>
auto timed(Tally& tally, F&& op) {
  const auto start = Clock::now();
  auto result = op();
  tally.latencies_ms.push_back(ms_since(start));
  if (result.ok()) ++tally.transactions;  // committed writes only
  if (!result.ok()) {
    if (sqlite_is_busy(result.error())) {
      ++tally.busy_errors;
    } else if (!qh::bench::queue_walk_skips(result.error())) {
      ++tally.other_errors;
      std::cerr << "bench worker: " << result.error().to_string() << "\n";
    }
  }
  return result;
}

// One worker of `run`: walks the queued jobs until none is left for it.
Tally run_worker(const fs::path& home) {
  Tally tally;
  auto opened = job_store_open(home);
  if (!opened.ok()) {
    std::cerr << "bench worker: " << opened.error().to_string() << "\n";
    ++tally.other_errors;
    return tally;
  }
  // A listing counts its failures but is neither a transaction nor timed.
  const auto list = [&tally](auto&& op) {
    auto page = op();
    if (!page.ok()) {
      if (sqlite_is_busy(page.error())) {
        ++tally.busy_errors;
      } else {
        ++tally.other_errors;
        std::cerr << "bench worker: " << page.error().to_string() << "\n";
      }
    }
    return page;
  };
  const auto write = [&tally](auto&& op) { return timed(tally, op); };
  // Every failure that ends the walk was counted on the way.
  (void)qh::bench::walk_queued_jobs(*opened, fmt::format("bench-{}", ::getpid()), list, write);
  return tally;
}

// The baseline database with the store's settings; the parent creates its
// tables once, the workers only open it.
Result<SqliteDb> open_baseline(const fs::path& home, bool create) {
  PrivateStoreOptions options;
  options.dir = home / "bench-baseline";
  options.file_name = "baseline.sqlite3";
  options.not_directory_message = "bench-baseline must be a real directory";
  options.not_private_file_message = "baseline.sqlite3 must be a private regular file";
  options.foreign_keys = true;
  options.synchronous_full = true;
  QH_TRY_ASSIGN(store, open_private_store(options));
  if (!create) return std::move(store.db);
  QH_TRY_STATUS(sqlite_exec(store.db.get(),
                            "CREATE TABLE IF NOT EXISTS counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL);"
                            "INSERT OR IGNORE INTO counter VALUES (1, 0);"
                            "CREATE TABLE IF NOT EXISTS log (id INTEGER PRIMARY KEY, at_ms INTEGER NOT NULL);"));
  return std::move(store.db);
}

Status baseline_transaction(sqlite3* db) {
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(db));
  QH_TRY_STATUS(sqlite_exec(db, "UPDATE counter SET n = n + 1 WHERE id = 1"));
  QH_TRY_ASSIGN(insert, Statement::prepare(db, "INSERT INTO log (at_ms) VALUES (?1)"));
  QH_TRY_STATUS(insert.bind_int64(1, clock_now_ms()));
  QH_TRY_STATUS(insert.run());
  return tx.commit();
}

// One worker of `baseline`: `count` transactions, a busy one retried.
Tally baseline_worker(const fs::path& home, int64_t count) {
  Tally tally;
  auto db = open_baseline(home, false);
  if (!db.ok()) {
    std::cerr << "bench worker: " << db.error().to_string() << "\n";
    ++tally.other_errors;
    return tally;
  }
  for (int64_t i = 0; i < count;) {
    auto done = timed(tally, [&] { return baseline_transaction(db->get()); });
    if (done.ok()) {
      ++i;
    } else if (!sqlite_is_busy(done.error())) {
      return tally;
    }
  }
  return tally;
}

// Starts `procs` copies of this program as workers and adds up their tallies.
struct WorkersResult {
  Tally tally;
  int failed = 0;
  double seconds = 0;
};

WorkersResult start_workers(int64_t procs, const std::vector<std::string>& worker_args) {
  WorkersResult result;
  auto self = platform::current_executable_path();
  if (!self.ok()) {
    result.failed = static_cast<int>(procs);
    return result;
  }
  std::vector<ChildProcess> children;
  const auto start = Clock::now();
  for (int64_t i = 0; i < procs; ++i) {
    auto child = ChildCommand(self->string()).args(worker_args).stdout_mode(Stdio::Pipe).spawn();
    if (!child.ok()) {
      ++result.failed;
      continue;
    }
    children.push_back(std::move(*child));
  }
  for (ChildProcess& child : children) {
    UniqueFd out = child.take_stdout();
    auto text = read_all(out.get());
    auto status = child.wait();
    const bool clean = status.ok() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    if (!clean || !text.ok()) {
      ++result.failed;
      continue;
    }
    result.tally.merge(Tally::parse(*text));
  }
  result.seconds = ms_since(start) / 1000.0;
  return result;
}

void print_line(int64_t procs, int64_t jobs, const WorkersResult& r) {
  JsonWriter w;
  w.begin_object();
  w.member("procs", procs);
  w.member("jobs", jobs);
  w.member("transactions", r.tally.transactions);
  w.member("seconds", r.seconds);
  w.member("per_second", r.seconds > 0 ? static_cast<double>(r.tally.transactions) / r.seconds : 0.0);
  w.member("p99_ms", percentile(r.tally.latencies_ms, 0.99));
  w.member("busy_errors", r.tally.busy_errors);
  w.member("other_errors", r.tally.other_errors);
  w.member("workers_failed", r.failed);
  w.end_object();
  std::cout << std::move(w).finish().value() << std::endl;
}

Result<int64_t> count_jobs(JobStore& store) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.conn(), "SELECT count(*) FROM jobs"));
  QH_TRY_ASSIGN(row, stmt.step());
  return row ? stmt.column_int64(0) : 0;
}

Status create_jobs(JobStore& store, int64_t jobs) {
  for (int64_t i = 1; i <= jobs; ++i) {
    JobCreateRequest r;
    r.tenant_id = "local";
    r.owner = "local-operator";
    r.repository = "bench/repo";
    r.repository_id = 1;
    r.issue_number = static_cast<uint64_t>(i);
    QH_TRY_STATUS(job_store_create_job(store, r, clock_now_ms()));
  }
  return ok_status();
}

// Every job completed, by one owner, once, with events 1..n.
Result<std::vector<std::string>> check_run(JobStore& store) {
  std::vector<std::string> problems;
  const char* checks[][2] = {
      {"SELECT count(*) FROM jobs WHERE state<>'completed' OR lease_owner IS NOT NULL", "jobs not completed"},
      {"SELECT count(*) FROM (SELECT job_id FROM job_events WHERE kind<>'created' GROUP BY job_id HAVING "
       "count(DISTINCT actor)<>1 OR sum(to_state='completed')<>1 OR sum(detail='process started')<>1)",
       "jobs not completed once by one owner"},
      {"SELECT count(*) FROM (SELECT job_id FROM job_events GROUP BY job_id HAVING count(*)<>max(seq) OR "
       "min(seq)<>1)",
       "jobs whose events have gaps"},
  };
  for (const auto& [sql, what] : checks) {
    QH_TRY_ASSIGN(stmt, Statement::prepare(store.conn(), sql));
    QH_TRY_ASSIGN(row, stmt.step());
    if (row && stmt.column_int64(0) != 0) problems.push_back(fmt::format("{} {}", stmt.column_int64(0), what));
  }
  const fs::path dir = job_store_dir(store.root);
  const fs::path file = dir / "maintenance-claims.sqlite3";
  if ((fs::status(dir).permissions() & fs::perms::all) != fs::perms::owner_all) problems.push_back("directory not 0700");
  if ((fs::status(file).permissions() & fs::perms::all) != (fs::perms::owner_read | fs::perms::owner_write)) {
    problems.push_back("store file not 0600");
  }
  return problems;
}

int command_run(const Args& a) {
  const fs::path home = a.get("--home");
  const int64_t procs = a.number("--procs");
  int64_t jobs = a.number("--jobs");
  {
    auto store = job_store_open(home);
    if (!store.ok()) return std::cerr << store.error().to_string() << "\n", 2;
    auto existing = count_jobs(*store);
    if (existing.ok() && *existing == 0) {
      Status made = create_jobs(*store, jobs);
      if (!made.ok()) return std::cerr << made.error().to_string() << "\n", 2;
    } else if (existing.ok()) {
      jobs = *existing;
    }
  }
  const WorkersResult r = start_workers(procs, {"worker-run", "--home", home.string()});
  print_line(procs, jobs, r);
  auto store = job_store_open(home);
  if (!store.ok()) return std::cerr << store.error().to_string() << "\n", 1;
  auto problems = check_run(*store);
  if (!problems.ok()) return std::cerr << problems.error().to_string() << "\n", 1;
  for (const auto& p : *problems) std::cerr << "check failed: " << p << "\n";
  const bool clean = r.tally.busy_errors == 0 && r.tally.other_errors == 0 && r.failed == 0;
  return clean && problems->empty() ? 0 : 1;
}

int command_baseline(const Args& a) {
  const fs::path home = a.get("--home");
  const int64_t procs = a.number("--procs");
  const int64_t count = a.number("--count");
  if (auto db = open_baseline(home, true); !db.ok()) return std::cerr << db.error().to_string() << "\n", 2;
  const int64_t each = (count + procs - 1) / procs;
  const WorkersResult r =
      start_workers(procs, {"worker-baseline", "--home", home.string(), "--count", std::to_string(each)});
  print_line(procs, 0, r);
  return r.tally.busy_errors == 0 && r.tally.other_errors == 0 && r.failed == 0 ? 0 : 1;
}

int command_recover(const Args& a) {
  auto store = job_store_open(a.get("--home"));
  if (!store.ok()) return std::cerr << store.error().to_string() << "\n", 1;
  auto blocked = job_store_expire_leases(*store, a.number("--at-ms"));
  if (!blocked.ok()) return std::cerr << blocked.error().to_string() << "\n", 1;
  for (const auto& id : *blocked) std::cout << id << "\n";
  return 0;
}

// Fills the store in one transaction: 50 repositories, the first ten jobs
// failed, the rest completed, two events each.
Status fill_store(JobStore& store, int64_t jobs) {
  sqlite3* db = store.conn();
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_ASSIGN(insert_job, Statement::prepare(db,
                                               "INSERT INTO jobs (job_id, tenant_id, owner, repository_id, repository, "
                                               "issue_number, state, created_at_ms, updated_at_ms) VALUES (?1, "
                                               "'local', 'local-operator', ?2, ?3, ?4, ?5, ?6, ?6)"));
  QH_TRY_ASSIGN(insert_event, Statement::prepare(db,
                                                 "INSERT INTO job_events (job_id, seq, at_ms, kind, from_state, "
                                                 "to_state, actor, detail) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                                                 "'local-operator', 'bench')"));
  const int64_t base = clock_now_ms() - jobs * 1000;
  for (int64_t i = 0; i < jobs; ++i) {
    const std::string id = job_id_new();
    const int64_t repo = i % 50;
    const bool failed = i < 10;
    QH_TRY_STATUS(insert_job.reset());
    QH_TRY_STATUS(insert_job.bind_text(1, id));
    QH_TRY_STATUS(insert_job.bind_int64(2, repo + 1));
    QH_TRY_STATUS(insert_job.bind_text(3, fmt::format("bench/repo-{}", repo)));
    QH_TRY_STATUS(insert_job.bind_int64(4, i / 50 + 1));
    QH_TRY_STATUS(insert_job.bind_text(5, failed ? "failed" : "completed"));
    QH_TRY_STATUS(insert_job.bind_int64(6, base + i * 1000));
    QH_TRY_STATUS(insert_job.run());
    for (int seq = 1; seq <= 2; ++seq) {
      QH_TRY_STATUS(insert_event.reset());
      QH_TRY_STATUS(insert_event.bind_text(1, id));
      QH_TRY_STATUS(insert_event.bind_int64(2, seq));
      QH_TRY_STATUS(insert_event.bind_int64(3, base + i * 1000));
      QH_TRY_STATUS(insert_event.bind_text(4, seq == 1 ? "created" : "transition"));
      if (seq == 1) {
        QH_TRY_STATUS(insert_event.bind_null(5));
        QH_TRY_STATUS(insert_event.bind_text(6, "queued"));
      } else {
        QH_TRY_STATUS(insert_event.bind_text(5, "opening_pr"));
        QH_TRY_STATUS(insert_event.bind_text(6, failed ? "failed" : "completed"));
      }
      QH_TRY_STATUS(insert_event.run());
    }
  }
  return write.commit();
}

Result<std::vector<std::pair<std::string, int64_t>>> sample_jobs(JobStore& store, int n) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.conn(),
                                         "SELECT job_id, created_at_ms FROM jobs ORDER BY random() LIMIT ?1"));
  QH_TRY_STATUS(stmt.bind_int64(1, n));
  std::vector<std::pair<std::string, int64_t>> out;
  while (true) {
    QH_TRY_ASSIGN(row, stmt.step());
    if (!row) return out;
    out.emplace_back(stmt.column_text(0), stmt.column_int64(1));
  }
}

template <typename F>
double median_ms(int rounds, F&& op) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!op(i)) return -1;
    times.push_back(ms_since(start));
  }
  return percentile(times, 0.5);
}

int command_query(const Args& a) {
  const fs::path home = a.get("--home");
  const int64_t jobs = a.number("--jobs");
  auto opened = job_store_open(home);
  if (!opened.ok()) return std::cerr << opened.error().to_string() << "\n", 1;
  JobStore& store = *opened;
  auto existing = count_jobs(store);
  if (!existing.ok()) return std::cerr << existing.error().to_string() << "\n", 1;
  if (*existing < jobs) {
    Status filled = fill_store(store, jobs - *existing);
    if (!filled.ok()) return std::cerr << filled.error().to_string() << "\n", 1;
  }
  constexpr int kRounds = 101;
  auto sample = sample_jobs(store, kRounds);
  if (!sample.ok() || sample->size() < kRounds) return std::cerr << "could not sample jobs\n", 1;
  const auto& s = *sample;
  std::map<std::string, double> medians;
  medians["page"] = median_ms(kRounds, [&](int i) {
    const std::string cursor = fmt::format("{}:{}", s[i].second, s[i].first);
    return job_store_list_jobs_page(store, "local", {}, JobPageRequest{cursor, 100}).ok();
  });
  medians["page_repo_issue"] = median_ms(kRounds, [&](int i) {
    JobListFilter f{fmt::format("bench/repo-{}", i % 50), static_cast<uint64_t>(i % 2000 + 1), std::nullopt};
    return job_store_list_jobs_page(store, "local", f, JobPageRequest{std::nullopt, 100}).ok();
  });
  medians["page_state"] = median_ms(kRounds, [&](int) {
    JobListFilter f{std::nullopt, std::nullopt, JobState::Failed};
    return job_store_list_jobs_page(store, "local", f, JobPageRequest{std::nullopt, 100}).ok();
  });
  medians["events"] = median_ms(kRounds, [&](int i) {
    return job_store_list_events(store, "local", s[i].first, 0, 500).ok();
  });
  medians["get"] = median_ms(kRounds, [&](int i) { return job_store_get_checked(store, "local", s[i].first).ok(); });
  medians["expire"] = median_ms(kRounds, [&](int) { return job_store_expire_leases(store, clock_now_ms()).ok(); });
  medians["open"] = median_ms(kRounds, [&](int) { return job_store_open(home).ok(); });
  JsonWriter w;
  w.begin_object();
  for (const char* key : {"page", "page_repo_issue", "page_state", "events", "get", "expire", "open"}) {
    w.member(key, medians[key]);
  }
  w.end_object();
  std::cout << std::move(w).finish().value() << std::endl;
  bool ok = true;
  for (const auto& [key, ms] : medians) ok = ok && ms >= 0 && ms < (key == "open" ? 20.0 : 5.0);
  return ok ? 0 : 1;
}

Args parse(int argc, char** argv) {
  Args a;
  if (argc > 1) a.command = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) a.options[argv[i]] = argv[i + 1];
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  try {
    if (a.command == "run") return command_run(a);
    if (a.command == "baseline") return command_baseline(a);
    if (a.command == "recover") return command_recover(a);
    if (a.command == "query") return command_query(a);
    if (a.command == "worker-run") {
      std::cout << run_worker(a.get("--home")).serialise() << std::endl;
      return 0;
    }
    if (a.command == "worker-baseline") {
      std::cout << baseline_worker(a.get("--home"), a.number("--count")).serialise() << std::endl;
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_job_store_load: " << e.what() << "\n";
    return 2;
  }
  std::cerr << "usage: bench_job_store_load run|baseline|recover|query --home DIR ...\n";
  return 2;
}
