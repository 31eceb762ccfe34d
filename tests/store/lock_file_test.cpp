#include "store/lock_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/scoped_env.h"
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

// A bounded wait asks its check as soon as it finds the lock held and again
// at every pause; the check's error ends the wait, the lock not taken.
TEST(LockFile, ABoundedWaitEndsWithTheErrorOfItsCheck) {
  test::TempDir tmp;
  const auto path = tmp / "x.lock";
  auto held = try_lock_file(path, kMessages);
  ASSERT_TRUE(held.ok());
  int asked = 0;
  const LockWaitCheck check{std::chrono::milliseconds(10), [&]() -> Status {
                              if (++asked == 3) return AppError("a daemon answers");
                              return ok_status();
                            }};
  auto waited = wait_lock_file(path, std::chrono::seconds(30), kMessages, check);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().to_string(), "a daemon answers");
  EXPECT_EQ(asked, 3);
  held->release();
  // Whoever waits next gets it.
  EXPECT_TRUE(wait_lock_file(path, kMessages).ok());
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

// Another process holds the lock until told to let go through a pipe; it
// says it holds it through another.
class LockHolderProcess {
 public:
  explicit LockHolderProcess(const std::filesystem::path& path) {
    int held[2];
    int release[2];
    if (::pipe(held) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(held[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char c = 'x';
      if (::write(held[1], &c, 1) != 1) ::_exit(1);
      // Returns when the test writes or ends.
      while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char c = 0;
    ssize_t n;
    while ((n = ::read(held[0], &c, 1)) < 0 && errno == EINTR) {
    }
    ::close(held[0]);
    holding_ = n == 1;
  }
  ~LockHolderProcess() { let_go(); }

  bool holding() const { return holding_; }
  pid_t pid() const { return pid_; }
  // Tells the holder to end and waits for it, which gives the lock back.
  void let_go() {
    if (release_fd_ >= 0) ::close(std::exchange(release_fd_, -1));
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }
  // Lets go later, from another thread, while the test already waits.
  void let_go_soon() {
    std::thread([fd = std::exchange(release_fd_, -1)] { ::close(fd); }).detach();
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool holding_ = false;
};

TEST(LockFile, AnotherProcessHoldingItKeepsEveryTakerOut) {
  test::TempDir tmp;
  const auto path = tmp / "x.lock";
  LockHolderProcess holder(path);
  ASSERT_TRUE(holder.holding());

  auto busy = try_lock_file(path, kMessages);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().to_string(), "lock is busy");
  auto if_free = try_lock_file_if_free(path, kMessages);
  ASSERT_TRUE(if_free.ok());
  EXPECT_FALSE(if_free->has_value());
  auto timed_out = wait_lock_file(path, std::chrono::milliseconds(20), kMessages);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().to_string(), "lock is busy");

  // A waiter with time to spare gets the lock as soon as the holder ends.
  holder.let_go_soon();
  auto waited = wait_lock_file(path, std::chrono::minutes(1), kMessages);
  ASSERT_TRUE(waited.ok()) << waited.error().to_string();
  EXPECT_TRUE(waited->held());
  holder.let_go();
}

// The process named as a lock's holder is the one that holds it
// exclusive: a free lock, and one only looked at (shared), name none.
TEST(LockFile, ItsExclusiveHolderIsNamed) {
  test::TempDir tmp;
  const auto path = tmp / "x.lock";
  EXPECT_EQ(lock_file_holder(path), std::nullopt);
  ASSERT_TRUE(try_lock_file(path, kMessages).ok());
  EXPECT_EQ(lock_file_holder(path), std::nullopt);
  {
    auto looked = try_share_lock_file(path, kMessages);
    ASSERT_TRUE(looked.ok() && looked->has_value());
    EXPECT_EQ(lock_file_holder(path), std::nullopt);
  }
  LockHolderProcess holder(path);
  ASSERT_TRUE(holder.holding());
  EXPECT_EQ(lock_file_holder(path), holder.pid());
  // Another file's holder is not this one's.
  EXPECT_EQ(lock_file_holder(tmp / "y.lock"), std::nullopt);
  ASSERT_TRUE(try_lock_file(tmp / "y.lock", kMessages).ok());
  EXPECT_EQ(lock_file_holder(tmp / "y.lock"), std::nullopt);
}

TEST(LockFile, ReleasedWhenDroppedOrReplaced) {
  test::TempDir tmp;
  const auto a = tmp / "a.lock";
  const auto b = tmp / "b.lock";
  {
    auto held = try_lock_file(a, kMessages);
    ASSERT_TRUE(held.ok());
    // Another descriptor in the same process is another taker.
    EXPECT_FALSE(try_lock_file(a, kMessages).ok());
  }
  auto again = try_lock_file(a, kMessages);
  ASSERT_TRUE(again.ok());
  // Moving another lock into it gives up the one it held.
  *again = std::move(try_lock_file(b, kMessages)).value();
  EXPECT_TRUE(try_lock_file(a, kMessages).ok());
  EXPECT_FALSE(try_lock_file(b, kMessages).ok());
  again->release();
  EXPECT_FALSE(again->held());
  EXPECT_TRUE(try_lock_file(b, kMessages).ok());
}

TEST(LockFile, MadePrivateAndOpenFailuresNamed) {
  test::TempDir tmp;
  test::ScopedUmask mask(0);
  const auto path = tmp.write("open.lock", "");
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  ASSERT_TRUE(try_lock_file(path, kMessages).ok());
  EXPECT_EQ(test::file_mode(path), 0600u);

  const auto missing = tmp / "missing" / "x.lock";
  EXPECT_EQ(try_lock_file(missing, kMessages).error().message(), "could not open " + missing.string());
  LockFileMessages named = kMessages;
  named.open_failed = "could not open the test lock";
  EXPECT_EQ(wait_lock_file(missing, named).error().message(), "could not open the test lock");
}

}  // namespace
}  // namespace qh
