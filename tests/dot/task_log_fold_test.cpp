/*
 * Tests dot_fold_old_tasks, which moves task-log rows more than 30 days old into one pinned
 * summary row per project, with id "folded:<project>", and deletes the folded rows together with
 * their full-text mirror rows. The helpers open a store in a temp dir, read one row, and count
 * mirror rows in task_log_fts by id. The cases check the task and failure counts written into the
 * summary text, check that pinned, recent and summary rows are kept, and check that concurrent
 * folds on separate connections count each row once. Each case uses a fresh TempDir, so no store
 * state carries over between cases.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dot/task_log.h"
#include "store/statement.h"
#include "support/task_log_rows.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using test::task_log_test_row;

// A fixed "now" is passed to every fold, so each row's age is an exact number of kFoldTestDay
// steps and does not depend on the wall clock.
constexpr int64_t kFoldTestNow = 1'800'000'000;
constexpr int64_t kFoldTestDay = 86400;

// The failure message of the EXPECT carries the open error's text, so a broken open shows why it
// failed.
TaskLogStore fold_test_open(const test::TempDir& dir) {
  auto store = dot_db_open_in(dir.path());
  EXPECT_TRUE(store.ok()) << store.error().to_string();
  return std::move(store).value();
}

// An absent row and a read error both come back as nullopt, but only a read error fails the
// EXPECT.
std::optional<TaskLogRow> fold_test_get(TaskLogStore& store, const std::string& id) {
  auto row = task_log_get(store, id);
  EXPECT_TRUE(row.ok());
  return row.ok() ? *row : std::nullopt;
}

// Counts mirror rows by their id column, not by rowid, so a mirror row is counted wherever its
// rowid lies.
int64_t fold_test_mirror_rows(TaskLogStore& store, const std::string& id) {
  auto s = Statement::prepare(store.db.get(), "SELECT COUNT(*) FROM task_log_fts WHERE id=?1");
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(s->bind(id).ok());
  auto has = s->step();
  EXPECT_TRUE(has.ok() && *has);
  return s->column_int64(0);
}

TEST(TaskLogFold, AddsOldRowsToTheProjectsSummary) {
  struct FoldCase {
    std::string earlier_task;  // empty: no summary row yet
    std::string old_result;
    std::string folded_task;
  };
  // Each case gives the summary text already stored, the result of the one old row, and the
  // summary text expected after folding. Only results that begin with "failed" count as failures:
  // "failed, tests failed" raises 3 failed to 4, while "done, failed later" leaves the count at 0.
  // In "99999999999999999999 x 5" the first number overflows and is read as 0, so the total
  // becomes 0+1=1, and 5 is still taken as the failed count.
  const std::vector<FoldCase> cases = {
      {"12 earlier tasks (3 failed) older than 30 days", "done", "13 earlier tasks (3 failed) older than 30 days"},
      {"12 earlier tasks (3 failed) older than 30 days", "failed, tests failed",
       "13 earlier tasks (4 failed) older than 30 days"},
      {"", "failed", "1 earlier tasks (1 failed) older than 30 days"},
      {"", "done, failed later", "1 earlier tasks (0 failed) older than 30 days"},
      // Unreadable numbers count as 0.
      {"many earlier tasks", "done", "1 earlier tasks (0 failed) older than 30 days"},
      {"99999999999999999999 x 5", "done", "1 earlier tasks (5 failed) older than 30 days"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.earlier_task + " / " + c.old_result);
    test::TempDir dir;
    auto store = fold_test_open(dir);
    // 40 days old, which is past the 30-day cutoff.
    const int64_t old_ts = kFoldTestNow - 40 * kFoldTestDay;
    if (!c.earlier_task.empty()) {
      // The existing summary is 140 days old and pinned, as a real summary would be. This lets the
      // test show that its timestamp moves forward after folding.
      TaskLogRow folded = task_log_test_row("folded:/p", old_ts - 100 * kFoldTestDay, "/p", c.earlier_task, "folded");
      folded.pinned = true;
      ASSERT_TRUE(task_log_upsert(store, folded).ok());
    }
    ASSERT_TRUE(task_log_upsert(store, task_log_test_row("old", old_ts, "/p", "fix cart", c.old_result)).ok());
    ASSERT_TRUE(dot_fold_old_tasks(store, kFoldTestNow).ok());

    EXPECT_FALSE(fold_test_get(store, "old").has_value());
    // Folding deletes the row's mirror row along with the row.
    EXPECT_EQ(fold_test_mirror_rows(store, "old"), 0);
    const auto folded = fold_test_get(store, "folded:/p");
    ASSERT_TRUE(folded.has_value());
    EXPECT_EQ(folded->task, c.folded_task);
    // The summary takes the timestamp of the newest folded row, even though its own timestamp was
    // older.
    EXPECT_EQ(folded->ts, old_ts);
    // The agent becomes "various" even when only one agent's row was folded.
    EXPECT_EQ(folded->agent, "various");
    EXPECT_EQ(folded->result, "folded");
    EXPECT_TRUE(folded->pinned);
    // Rewriting the summary leaves it exactly one mirror row, so the old mirror row is replaced
    // and not joined by a second one.
    EXPECT_EQ(fold_test_mirror_rows(store, "folded:/p"), 1);
  }
}

TEST(TaskLogFold, LeavesPinnedRecentAndSummaryRowsAlone) {
  test::TempDir dir;
  auto store = fold_test_open(dir);
  // The pinned row is 90 days old, so pinning alone keeps it from being folded.
  TaskLogRow pinned = task_log_test_row("pinned", kFoldTestNow - 90 * kFoldTestDay, "/p", "keep me");
  pinned.pinned = true;
  ASSERT_TRUE(task_log_upsert(store, pinned).ok());
  // 29 days old, still inside the 30-day window.
  ASSERT_TRUE(task_log_upsert(store, task_log_test_row("recent", kFoldTestNow - 29 * kFoldTestDay, "/p", "new")).ok());
  ASSERT_TRUE(task_log_upsert(store, task_log_test_row("a1", kFoldTestNow - 31 * kFoldTestDay, "/a", "x")).ok());
  ASSERT_TRUE(task_log_upsert(store, task_log_test_row("a2", kFoldTestNow - 35 * kFoldTestDay, "/a", "y", "failed")).ok());
  ASSERT_TRUE(task_log_upsert(store, task_log_test_row("b1", kFoldTestNow - 60 * kFoldTestDay, "/b", "z")).ok());
  ASSERT_TRUE(dot_fold_old_tasks(store, kFoldTestNow).ok());
  // A second fold finds nothing new: the summaries are pinned.
  ASSERT_TRUE(dot_fold_old_tasks(store, kFoldTestNow).ok());

  EXPECT_TRUE(fold_test_get(store, "pinned").has_value());
  EXPECT_TRUE(fold_test_get(store, "recent").has_value());
  // No summary appears for /p, because its only old row is pinned and its other row is too recent.
  EXPECT_FALSE(fold_test_get(store, "folded:/p").has_value());
  for (const std::string id : {"a1", "a2", "b1"}) EXPECT_FALSE(fold_test_get(store, id).has_value()) << id;
  const auto a = fold_test_get(store, "folded:/a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->task, "2 earlier tasks (1 failed) older than 30 days");
  // The summary carries the newer of a1 (31 days) and a2 (35 days).
  EXPECT_EQ(a->ts, kFoldTestNow - 31 * kFoldTestDay);
  const auto b = fold_test_get(store, "folded:/b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->task, "1 earlier tasks (0 failed) older than 30 days");
}

// Three threads, each with its own connection, fold the same 20 rows. The ten rounds vary how the
// threads interleave.
TEST(TaskLogFold, TwoFoldsAtOnceCountEachRowOnce) {
  for (int round = 0; round < 10; ++round) {
    test::TempDir dir;
    {
      // This setup store goes out of scope before the folding threads open their own connections.
      auto store = fold_test_open(dir);
      for (int i = 0; i < 20; ++i) {
        // Odd i goes to /a and even i to /b, so each project gets 10 rows aged 31 to 50 days.
        const std::string project = i % 2 ? "/a" : "/b";
        ASSERT_TRUE(task_log_upsert(store, task_log_test_row("r" + std::to_string(i),
                                                             kFoldTestNow - (31 + i) * kFoldTestDay, project, "t"))
                        .ok());
      }
    }
    // A spin barrier: each thread opens its store, adds one, and waits until all three have done
    // so, which makes the folds overlap as much as possible.
    std::atomic<int> ready{0};
    std::vector<std::thread> folders;
    for (int t = 0; t < 3; ++t) {
      folders.emplace_back([&] {
        auto store = fold_test_open(dir);
        ready.fetch_add(1);
        while (ready.load() < 3) {
        }
        EXPECT_TRUE(dot_fold_old_tasks(store, kFoldTestNow).ok());
      });
    }
    for (auto& t : folders) t.join();
    auto store = fold_test_open(dir);
    for (const std::string project : {"/a", "/b"}) {
      const auto folded = fold_test_get(store, "folded:" + project);
      ASSERT_TRUE(folded.has_value()) << project;
      // Exactly 10 per project means no row was counted twice or lost across the concurrent folds.
      EXPECT_EQ(folded->task, "10 earlier tasks (0 failed) older than 30 days") << project << " round " << round;
    }
  }
}

}  // namespace
}  // namespace qh
