#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qh {
namespace {

// Every job runs exactly once, whatever the count of jobs and of threads;
// with more than one thread, jobs really run side by side.
TEST(Parallel, EveryJobRunsOnceOnAtMostTheThreadsAsked) {
  struct Case {
    size_t count;
    size_t threads;
  };
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{5, 1}, Case{5, 0}, Case{100, 8}, Case{3, 16}}) {
    SCOPED_TRACE(testing::Message() << c.count << " jobs on " << c.threads << " threads");
    std::vector<std::atomic<int>> runs(c.count);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    for_each_in_parallel(c.count, c.threads, [&](size_t i) {
      runs[i].fetch_add(1);
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_LE(threads.size(), std::max<size_t>(c.threads, 1));
  }
}

TEST(Parallel, JobsRunSideBySide) {
  // Four jobs that each wait until all four have begun end only if four
  // threads run them at once.
  std::atomic<int> begun{0};
  for_each_in_parallel(4, 4, [&](size_t) {
    begun.fetch_add(1);
    while (begun.load() < 4) std::this_thread::yield();
  });
  EXPECT_EQ(begun.load(), 4);
}

TEST(Parallel, ThreadsFollowTheProcessorsWithinTheCap) {
  EXPECT_EQ(parallel_threads(1), 1u);
  EXPECT_GE(parallel_threads(64), 1u);
  EXPECT_LE(parallel_threads(64), 64u);
  EXPECT_EQ(parallel_threads(0), 1u);
}

}  // namespace
}  // namespace qh
