// The walk over the queued jobs that the store's load driver and the race
// tests' workers share (bench/job_queue_walk.h), run in this process with
// listings and writes through hooks: when a walk ends, and that a busy store
// is tried again rather than taken for an empty queue.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>

#include "core/clock.h"
#include "job_queue_walk.h"
#include "maintenance/job_store/job_store_fixture.h"
#include "store/sqlite_db.h"

namespace qh::test {
namespace {

// More listings than any walk of these stores needs: a walk that goes on
// past them would never end, and is stopped with an error instead.
constexpr int kListingLimit = 50;

AppError busy_store() { return AppError("database is locked").with_payload(SqliteResultCode{SQLITE_BUSY}); }

class JobQueueWalk : public JobStoreTest {
 protected:
  // Walks as "walker". `busy_listing` and `busy_write` say which listings
  // and writes (counted from 1) answer busy instead of running.
  Result<uint64_t> walk(const std::function<bool(int)>& busy_listing = {},
                        const std::function<bool(int)>& busy_write = {}) {
    auto list = [&](auto&& op) -> decltype(op()) {
      ++listings;
      if (listings > kListingLimit) return AppError("the walk kept listing an unchanged queue");
      if (busy_listing && busy_listing(listings)) return busy_store();
      return op();
    };
    auto write = [&](auto&& op) -> decltype(op()) {
      ++writes;
      if (busy_write && busy_write(writes)) return busy_store();
      return op();
    };
    return bench::walk_queued_jobs(store(), "walker", list, write);
  }

  int listings = 0;
  int writes = 0;
};

TEST_F(JobQueueWalk, AnEmptyStoreEndsAfterOneListing) {
  auto done = walk();
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(*done, 0u);
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(writes, 0);
}

// A queued job another owner holds is not the walker's: one walk finds
// nothing to take and the walk ends, leaving the job to its owner.
TEST_F(JobQueueWalk, AJobHeldByAnotherOwnerEndsTheWalk) {
  const JobRecord job = create(1, clock_now_ms());
  lease(job, "other-owner", clock_now_ms());
  auto done = walk();
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(*done, 0u);
  EXPECT_EQ(listings, 1);
  const JobRecord after = get(job);
  EXPECT_EQ(after.state, JobState::Queued);
  EXPECT_EQ(after.lease_owner, "other-owner");
}

// A busy listing, a busy lease and a busy step are each tried again: the
// walk completes the job, once, and then ends.
TEST_F(JobQueueWalk, ABusyStoreIsTriedAgain) {
  const JobRecord job = create(1, clock_now_ms());
  // The first listing answers busy, and every write answers busy at its
  // first attempt (the odd ones: each is tried again at once).
  auto done = walk([](int n) { return n == 1; }, [](int n) { return n % 2 == 1; });
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(*done, 1u);
  const JobRecord after = get(job);
  EXPECT_EQ(after.state, JobState::Completed);
  // The lease and each step ran once: the attempts that answered busy
  // changed nothing.
  constexpr size_t kSteps = std::size(bench::kQueueWalkPath);
  EXPECT_EQ(writes, static_cast<int>(2 * (1 + kSteps)));
  EXPECT_EQ(scalar("SELECT count(*) FROM job_events WHERE detail = 'queue walk step'"), std::to_string(kSteps));
}

}  // namespace
}  // namespace qh::test
