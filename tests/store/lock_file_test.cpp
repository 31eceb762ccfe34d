#include "store/lock_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace qh {
namespace {

const LockFileMessages kMessages{"Lock must be a regular file", "lock is busy"};

TEST(LockFile, WaitingTakesTheLockOnceItsHolderLetsGo) {
  test::TempDir tmp;
  const auto path = tmp / "x.lock";
  auto first = wait_lock_file(path, kMessages);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // Held: another taker that does not wait is told so.
  auto busy = try_lock_file(path, kMessages);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().to_string(), "lock is busy");

  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    auto second = wait_lock_file(path, kMessages);
    EXPECT_TRUE(second.ok());
    taken = true;
  });
  first->release();
  waiter.join();
  EXPECT_TRUE(taken);
}

TEST(LockFile, WaitingRefusesWhatIsNoLockFile) {
  test::TempDir tmp;
  std::filesystem::create_directory(tmp / "dir.lock");
  std::filesystem::create_symlink(tmp / "elsewhere", tmp / "link.lock");
  for (const char* name : {"dir.lock", "link.lock"}) {
    auto r = wait_lock_file(tmp / name, kMessages);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere")) << name;
  }
  EXPECT_NE(wait_lock_file(tmp / "dir.lock", kMessages).error().to_string().find("Lock must be a regular file"),
            std::string::npos);
}

}  // namespace
}  // namespace qh
