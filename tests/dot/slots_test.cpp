/*
 * Exercises the dot's task slots. dot_acquire_slot claims a numbered directory under dot/slots in
 * a home folder by writing the caller's pid into it, and dot_release_slot removes that directory.
 * A slot whose pid file names no live process, or that has gone without a pid file for a while, is
 * taken back by the next caller. When that slot names a task whose log row is still running, the
 * row is marked failed. dot_settle_stopped_tasks does the same settling from the side of a reader
 * of rows. With a limit of 0, a caller finding every slot held is refused at once with the busy
 * message.
 */
#include "dot/slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "dot/task_log.h"
#include "support/task_log_rows.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A pid no process can have: the kernel hands out pids below pid_max.
std::string dot_slots_test_dead_pid() {
  // Reads the kernel's pid limit, and falls back to a fixed value when the file can't be read.
  std::ifstream in("/proc/sys/kernel/pid_max");
  long max = 0;
  in >> max;
  return std::to_string(max > 0 ? max : 4194304);
}

// Makes slot n look held by writing pid_text into its pid file, and returns the slot directory.
fs::path dot_slots_test_hold(const TempDir& home, int n, const std::string& pid_text) {
  return home.write("dot/slots/" + std::to_string(n) + "/pid", pid_text).parent_path();
}

// With the limit 0 the first caller gets slot 0, the second slot 1, and a third is refused at
// once, so two slots exist here.
TEST(DotSlots, TakesSlotZeroThenOneThenRefusesAtOnceWithLimitZero) {
  TempDir home;
  auto first = dot_acquire_slot(home.path(), 0);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, home.path() / "dot/slots/0");
  EXPECT_EQ(test::read_all(*first / "pid"), std::to_string(::getpid()));
  auto second = dot_acquire_slot(home.path(), 0);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, home.path() / "dot/slots/1");
  auto third = dot_acquire_slot(home.path(), 0);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message(), "Dot was busy with other tasks for 0 seconds, so this one didn't run. Send it again.");
  // Both the dot and the slots directories are made owner-only.
  EXPECT_EQ(test::file_mode(home.path() / "dot"), 0700u);
  EXPECT_EQ(test::file_mode(home.path() / "dot/slots"), 0700u);

  // Release removes the slot's directory, so the next caller gets slot 0 back.
  dot_release_slot(*first);
  EXPECT_FALSE(fs::exists(*first));
  auto again = dot_acquire_slot(home.path(), 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, home.path() / "dot/slots/0");
  // Releasing a slot directory that never existed is allowed.
  dot_release_slot(home.path() / "dot/slots/never-taken");
}

TEST(DotSlots, StaleHoldersAreTakenBackInTheSamePass) {
  struct StaleCase {
    std::string pid_text;
    bool stale;
  };
  // Stale cases are a pid at the kernel's limit, the largest int and one past it, text that is no
  // number, empty text, zero, and a negative value even when it names this test's own process
  // group. Live cases are the parent process's pid, also when written with surrounding whitespace
  // and a plus sign.
  const std::vector<StaleCase> cases = {
      {dot_slots_test_dead_pid(), true},
      {"2147483647", true},
      {"2147483648", true},
      {"not a number", true},
      {"", true},
      {"0", true},
      {"-1", true},
      {"-" + std::to_string(::getpgrp()), true},
      {std::to_string(::getppid()), false},
      {" +" + std::to_string(::getppid()) + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid_text);
    TempDir home;
    dot_slots_test_hold(home, 0, c.pid_text);
    // Slot 1 is held by a live pid, so whether the caller gets a slot depends only on slot 0.
    dot_slots_test_hold(home, 1, std::to_string(::getppid()));
    auto slot = dot_acquire_slot(home.path(), 0);
    EXPECT_EQ(slot.ok(), c.stale);
    if (slot.ok()) {
      EXPECT_EQ(*slot, home.path() / "dot/slots/0");
      EXPECT_EQ(test::read_all(*slot / "pid"), std::to_string(::getpid()));
    } else {
      // A refused caller leaves the live holder's pid file exactly as it was.
      EXPECT_EQ(test::read_all(home.path() / "dot/slots/0/pid"), c.pid_text);
    }
  }
}

TEST(DotSlots, ASlotWithoutPidFileIsTakenBackOnlyOnceItIsOld) {
  TempDir home;
  fs::create_directories(home.path() / "dot/slots/0");
  fs::create_directories(home.path() / "dot/slots/1");
  // Young: a taker may be about to write its pid, or a holder to finish
  // removing the directory.
  EXPECT_FALSE(dot_acquire_slot(home.path(), 0).ok());
  EXPECT_TRUE(fs::exists(home.path() / "dot/slots/0"));
  // Old: its taker died before writing.
  fs::last_write_time(home.path() / "dot/slots/1", fs::file_time_type::clock::now() - std::chrono::seconds(10));
  auto slot = dot_acquire_slot(home.path(), 0);
  ASSERT_TRUE(slot.ok()) << slot.error().message();
  EXPECT_EQ(*slot, home.path() / "dot/slots/1");
  EXPECT_TRUE(fs::exists(home.path() / "dot/slots/0"));
}

// Twenty rounds of six threads race for two stale slots, and exactly kDotSlotCount calls may
// succeed, so no stale slot is reclaimed twice.
TEST(DotSlots, CallersRacingForStaleSlotsTakeEachAtMostOnce) {
  for (int round = 0; round < 20; ++round) {
    TempDir home;
    dot_slots_test_hold(home, 0, "0");
    dot_slots_test_hold(home, 1, dot_slots_test_dead_pid());
    constexpr int kCallers = 6;
    std::atomic<int> ready{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        ready.fetch_add(1);
        // Each thread spins until all have started, so their acquire calls overlap as closely as
        // possible.
        while (ready.load() < kCallers) {
        }
        if (dot_acquire_slot(home.path(), 0).ok()) taken.fetch_add(1);
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(taken.load(), kDotSlotCount) << "round " << round;
  }
}

TEST(DotSlots, ASlotTakenForATaskNamesIt) {
  TempDir home;
  // With a task id the slot also gets an owner-only task file holding that id, and without one no
  // task file is written.
  auto slot = dot_acquire_slot(home.path(), 0, "task-1");
  ASSERT_TRUE(slot.ok()) << slot.error().message();
  EXPECT_EQ(test::read_all(*slot / "task"), "task-1");
  EXPECT_EQ(test::file_mode(*slot / "task"), 0600u);
  auto plain = dot_acquire_slot(home.path(), 0);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(fs::exists(*plain / "task"));
}

// The row of a task whose slot holder is gone, as the next look at the slots
// leaves it: by a caller taking a slot, or by a reader of rows.
TEST(DotSlots, TheRunningRowOfATaskWhoseHolderIsGoneIsFinishedAsFailed) {
  const std::string stopped = "failed, the server running this task stopped";
  struct HolderCase {
    std::string name;
    std::string pid_text;
    std::optional<std::string> row_result;  // none: no row
    std::string task_text;                  // the slot's task file; empty: none
    std::optional<std::string> expected;    // the row's result afterwards
    bool slot_kept;
  };
  // A row is rewritten only when it is still running and its id matches the slot's task file, with
  // a trailing line feed ignored. Finished, failed, missing and unnamed rows stay as they were,
  // and a live holder keeps its slot.
  const std::vector<HolderCase> cases = {
      {"dead holder, running row", dot_slots_test_dead_pid(), "running", "t1", stopped, false},
      {"dead holder, task id with a line feed", dot_slots_test_dead_pid(), "running", "t1\n", stopped, false},
      {"pid not a number, running row", "garbage", "running", "t1", stopped, false},
      {"dead holder, finished row", dot_slots_test_dead_pid(), "done, 1 file changed", "t1", "done, 1 file changed",
       false},
      {"dead holder, failed row", dot_slots_test_dead_pid(), "failed, boom", "t1", "failed, boom", false},
      {"dead holder, no row", dot_slots_test_dead_pid(), std::nullopt, "t1", std::nullopt, false},
      {"dead holder, slot names no task", dot_slots_test_dead_pid(), "running", "", "running", false},
      {"dead holder, slot names another task", dot_slots_test_dead_pid(), "running", "t2", "running", false},
      {"live holder, running row", std::to_string(::getppid()), "running", "t1", "running", true},
  };
  // Each case runs twice: once settled by a caller taking a slot, once by dot_settle_stopped_tasks
  // reading rows.
  for (const bool by_reader : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (by_reader ? " (read)" : " (taken)"));
      TempDir home;
      auto store = dot_db_open_in(home.path());
      ASSERT_TRUE(store.ok());
      if (c.row_result) {
        ASSERT_TRUE(task_log_upsert(*store, test::task_log_test_row("t1", 100, "/p", "fix the cart", *c.row_result))
                        .ok());
      }
      const fs::path slot = dot_slots_test_hold(home, 0, c.pid_text);
      if (!c.task_text.empty()) home.write("dot/slots/0/task", c.task_text);
      // Slot 1 is held, so that a caller taking a slot must look at slot 0.
      dot_slots_test_hold(home, 1, std::to_string(::getppid()));
      if (by_reader) {
        dot_settle_stopped_tasks(*store);
        EXPECT_EQ(fs::exists(slot), c.slot_kept);
      } else {
        auto taken = dot_acquire_slot(home.path(), 0, "t3");
        // The taker gets slot 0 exactly when its holder is gone, since slot 1 stays live.
        EXPECT_EQ(taken.ok(), !c.slot_kept);
      }
      auto row = task_log_get(*store, "t1");
      ASSERT_TRUE(row.ok());
      ASSERT_EQ(row->has_value(), c.expected.has_value());
      if (!c.expected) continue;
      EXPECT_EQ((*row)->result, *c.expected);
      if (*c.expected == stopped) {
        // The rewritten row gets a newer timestamp than the 100 it was stored with.
        EXPECT_GT((*row)->ts, 100);
        // The new words are searched like any others.
        auto found = task_log_search(*store, {"server", "stopped"});
        ASSERT_TRUE(found.ok());
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ(found->front().id, "t1");
      } else {
        // Rows left alone keep their original timestamp.
        EXPECT_EQ((*row)->ts, 100);
      }
    }
  }
}

TEST(DotSlots, ReadersLookAtNoSlotsWhereThereAreNone) {
  TempDir home;
  auto store = dot_db_open_in(home.path());
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(task_log_upsert(*store, test::task_log_test_row("t1", 100, "/p", "fix the cart", "running")).ok());
  // With no slots directory the reader finds nothing to settle and creates no dot directory.
  dot_settle_stopped_tasks(*store);
  EXPECT_FALSE(fs::exists(home.path() / "dot"));
  auto row = task_log_get(*store, "t1");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->result, "running");
}

TEST(DotSlots, BusyMessageSaysTheLimitInWords) {
  // Below 60 the limit is given in seconds, and exactly 60 and 3600 read "a minute" and "an hour".
  // Other values are whole minutes rounded down, so 61 gives 1 minutes, 3599 gives 59 and 7200
  // gives 120.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 seconds"},    {1, "1 seconds"},   {59, "59 seconds"},    {60, "a minute"},
      {61, "1 minutes"},   {120, "2 minutes"}, {3599, "59 minutes"},  {3600, "an hour"},
      {7200, "120 minutes"},
  };
  for (const auto& [limit, words] : cases) {
    EXPECT_EQ(dot_slots_busy_message(limit),
              "Dot was busy with other tasks for " + words + ", so this one didn't run. Send it again.")
        << limit;
  }
}

TEST(DotSlots, ASlotsPathThatIsAFileFails) {
  TempDir home;
  home.write("dot", "not a directory");
  // A plain file where the dot directory should be makes taking a slot fail.
  EXPECT_FALSE(dot_acquire_slot(home.path(), 0).ok());
}

}  // namespace
}  // namespace qh
