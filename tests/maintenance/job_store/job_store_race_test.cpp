// Real processes on one job store: racing creates, leases, claims and opens,
// walkers sharing the queue, and workers killed in the middle of their writes.
// The processes are the small program in tests/fixtures/job_store_worker.cpp.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>

#include <sqlite3.h>

#include "core/fd_io.h"
#include "maintenance/job_store/job_recovery.h"
#include "maintenance/job_store/job_store_fixture.h"
#include "maintenance/job_store/job_store_worker_process.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "support/build_paths.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Starts one worker per argument list, waits until each has said "ready",
// then lets them all go at once and collects each one's answer.
std::vector<std::string> race(const std::vector<std::vector<std::string>>& arg_lists) {
  std::vector<std::unique_ptr<Worker>> workers;
  for (const auto& args : arg_lists) workers.push_back(std::make_unique<Worker>(args));
  for (auto& w : workers) EXPECT_EQ(w->line(), "ready");
  for (auto& w : workers) w->go();
  std::vector<std::string> answers;
  for (auto& w : workers) {
    const auto answer = w->line();
    answers.push_back(answer.value_or("<no answer>"));
    // One that never answers is stopped rather than waited for.
    if (!answer) w->kill_now();
    EXPECT_EQ(w->wait(), 0);
  }
  return answers;
}

// Four walkers let go on the store at once: the jobs they completed
// together, or -1 when one did not say it was done.
int walk_the_queue(const fs::path& home) {
  std::vector<std::vector<std::string>> lists;
  for (int i = 0; i < 4; ++i) lists.push_back({"walk", home.string(), "walker-" + std::to_string(i)});
  int total = 0;
  for (const auto& a : race(lists)) {
    EXPECT_EQ(a.rfind("done ", 0), 0u) << a;
    if (a.rfind("done ", 0) != 0) return -1;
    total += std::stoi(a.substr(5));
  }
  return total;
}

class JobStoreRace : public JobStoreTest {};

TEST_F(JobStoreRace, RacingCreatesWithOneIdempotencyKeyMakeOneJob) {
  std::vector<std::vector<std::string>> lists(8, {"create", home().string(), "same-key"});
  const auto answers = race(lists);
  std::set<std::string> ids;
  int created = 0;
  for (const auto& a : answers) {
    if (a.rfind("created ", 0) == 0) ++created;
    ASSERT_TRUE(a.rfind("created ", 0) == 0 || a.rfind("existing ", 0) == 0) << a;
    ids.insert(a.substr(a.find(' ') + 1));
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM job_idempotency"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM job_events"), "1");
}

TEST_F(JobStoreRace, RacingAcquiresGiveOneLease) {
  const JobRecord job = create(1);
  std::vector<std::vector<std::string>> lists;
  for (int i = 0; i < 8; ++i) lists.push_back({"acquire", home().string(), job.job_id, "owner-" + std::to_string(i)});
  const auto answers = race(lists);
  int leased = 0;
  for (const auto& a : answers) {
    if (a == "leased") {
      ++leased;
    } else {
      EXPECT_EQ(a, "error another process is running this job");
    }
  }
  EXPECT_EQ(leased, 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM job_events WHERE detail='process started'"), "1");
}

TEST_F(JobStoreRace, RacingClaimsGiveOneClaim) {
  std::vector<std::vector<std::string>> lists;
  for (int i = 0; i < 8; ++i) lists.push_back({"claim", home().string(), "worker-" + std::to_string(i)});
  const auto answers = race(lists);
  int claimed = 0;
  for (const auto& a : answers) {
    if (a == "claimed") {
      ++claimed;
    } else {
      EXPECT_EQ(a, "error This maintenance job is already claimed");
    }
  }
  EXPECT_EQ(claimed, 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM maintenance_claims"), "1");
}

// Processes opening an older claims store at the same moment each check for
// the commit column and add it under the write lock: all of them succeed.
TEST(JobStoreRaceOpen, EightOpensOfAnOldClaimsStoreAllSucceed) {
  for (int round = 0; round < 5; ++round) {
    TempDir tmp;
    const fs::path dir = tmp / "home" / "maintenance-claims";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    const fs::path file = dir / "maintenance-claims.sqlite3";
    {
      sqlite3* raw = nullptr;
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
      SqliteDb db(raw);
      ASSERT_TRUE(sqlite_exec(db.get(), kOldClaimsSchema).ok());
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::vector<std::string>> lists(8, {"open", (tmp / "home").string()});
    for (const auto& a : race(lists)) EXPECT_EQ(a, "ok") << "round " << round;
  }
}

// Four processes share one queue: every job is completed exactly once, by
// the one process that leased it, with its history in one unbroken sequence.
TEST_F(JobStoreRace, WalkersCompleteEveryJobOnce) {
  constexpr int kJobs = 40;
  for (int i = 1; i <= kJobs; ++i) create(static_cast<uint64_t>(i));
  EXPECT_EQ(walk_the_queue(home()), kJobs);
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE state='completed' AND lease_owner IS NULL"),
            std::to_string(kJobs));
  // One owner per job: every note and transition of a job is by one actor.
  EXPECT_EQ(scalar("SELECT count(*) FROM (SELECT job_id FROM job_events WHERE kind<>'created' GROUP BY job_id "
                   "HAVING count(DISTINCT actor)=1 AND sum(to_state='completed')=1 AND "
                   "sum(detail='process started')=1)"),
            std::to_string(kJobs));
  EXPECT_EQ(scalar("SELECT count(*) FROM (SELECT job_id FROM job_events GROUP BY job_id "
                   "HAVING count(*)=max(seq) AND min(seq)=1)"),
            std::to_string(kJobs));
}

// A worker that died between taking a queued job's lease and its first step
// leaves the job queued under its lease, which only recovery takes back. The
// other walkers complete every job nobody holds and end. Here the dead
// owner's jobs are the newest 110, so the first page of queued jobs (100,
// newest first) holds none a walker may take.
TEST_F(JobStoreRace, WalkersEndWhenEveryQueuedJobLeftIsHeldByAGoneOwner) {
  constexpr int kJobs = 150;
  constexpr int kHeld = 110;
  for (int i = 1; i <= kJobs; ++i) {
    const JobRecord job = create(static_cast<uint64_t>(i), kT0 + i);
    if (i > kJobs - kHeld) lease(job, "gone-owner");
  }
  EXPECT_EQ(walk_the_queue(home()), kJobs - kHeld);
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE state='completed' AND lease_owner IS NULL"),
            std::to_string(kJobs - kHeld));
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE state='queued' AND lease_owner='gone-owner'"),
            std::to_string(kHeld));
}

// A worker moving a job is killed with SIGKILL at a random moment of its
// writes. The store stays intact, each job's state is the target of its last
// state-changing event, events stay gap-free, and recovery past the lease's
// expiry blocks exactly the job the killed worker held.
class KilledWorker : public JobStoreTest, public ::testing::WithParamInterface<int> {};

TEST_P(KilledWorker, StoreStaysWholeAndRecoveryBlocksItsJob) {
  std::mt19937 rng(static_cast<unsigned>(GetParam()));
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    const JobRecord job = create(static_cast<uint64_t>(round + 1));
    {
      Worker w({"drive", home().string(), job.job_id, "killed-" + std::to_string(round)});
      const int steps = std::uniform_int_distribution<int>(1, 10)(rng);
      for (int i = 0; i < steps; ++i) {
        auto l = w.line();
        if (!l || *l != "step") break;  // finished, or failed: kill is harmless
      }
      // Land somewhere inside the write that follows the announcement.
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(rng));
      while (std::chrono::steady_clock::now() < until) {
      }
      w.kill_now();
    }
    ASSERT_EQ(scalar("PRAGMA integrity_check"), "ok") << "round " << round;
    const JobRecord after = get(job);
    const auto ev = events(job);
    ASSERT_FALSE(ev.empty());
    for (size_t i = 0; i < ev.size(); ++i) ASSERT_EQ(ev[i].seq, i + 1) << "round " << round;
    std::optional<JobState> last_target;
    for (const auto& e : ev) {
      if (e.to_state) last_target = e.to_state;
    }
    ASSERT_EQ(last_target, after.state) << "round " << round;

    auto blocked = job_store_expire_leases(store(), kT0 + 1'000'000'000'000);
    ASSERT_TRUE(blocked.ok()) << blocked.error().to_string();
    const bool held = after.lease_owner.has_value();
    EXPECT_EQ(*blocked, held ? std::vector<std::string>{job.job_id} : std::vector<std::string>{})
        << "round " << round;
    if (held) {
      EXPECT_EQ(get(job).failure->category, FailureCategory::Interrupted);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EightSeeds, KilledWorker, ::testing::Range(1, 9));

}  // namespace
}  // namespace qh::test
