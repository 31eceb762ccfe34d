#include "daemon/server/daemon_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemon/server/daemon_files.h"
#include "store/lock_file.h"
#include "support/daemon_standin.h"
#include "support/pty_sessions.h"
#include "support/temp_dir.h"
#include "support/thread_exit_hold.h"

namespace qh {
namespace {

using namespace std::chrono_literals;
using test::DaemonStandin;

const LockFileMessages kHeld{"not regular", "busy"};

// The lock held by another open file, as another process would hold it.
LockFile hold_lock(const DaemonPaths& paths) {
  std::filesystem::create_directories(paths.dir);
  auto held = try_lock_file(daemon_lock_path(paths), kHeld);
  EXPECT_TRUE(held.ok());
  return held.ok() ? std::move(held).value() : LockFile();
}

// A holder that nobody answers for is waited for, and the error says for
// what: the lock's holder, to answer on the socket or to exit.
TEST(DaemonTakeLock, AHolderThatNeverAnswersNorLetsGoEndsTheWaitNamingWhatWasAwaited) {
  test::TempDir tmp;
  const DaemonPaths paths = daemon_paths_in(tmp.path());
  LockFile held = hold_lock(paths);
  auto taken = daemon_take_lock(paths, 200ms);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().to_string(), "waited 0.2 seconds for the quillhart daemon holding " +
                                           daemon_lock_path(paths).string() + " to answer on " +
                                           paths.socket.string() + " or to exit");
  EXPECT_FALSE(taken.error().is_daemon_error(DaemonError::Kind::AlreadyRunning));
}

// A holder that answers, even with a refusal, is a running daemon.
TEST(DaemonTakeLock, AHolderThatAnswersIsAlreadyRunning) {
  for (const char* reply : {R"({"type":"ok"})", R"({"type":"error","message":"daemon rejected the auth token"})",
                            R"({"type":"error","message":"daemon speaks protocol v3, this build speaks v2"})"}) {
    SCOPED_TRACE(reply);
    test::TempDir tmp;
    const DaemonPaths paths = daemon_paths_in(tmp.path());
    LockFile held = hold_lock(paths);
    DaemonStandin::Options o;
    o.hello_reply = reply;
    DaemonStandin daemon(paths, o);
    auto taken = daemon_take_lock(paths, 30s);
    ASSERT_FALSE(taken.ok());
    EXPECT_TRUE(taken.error().is_daemon_error(DaemonError::Kind::AlreadyRunning)) << taken.error().to_string();
    EXPECT_EQ(taken.error().to_string(), "quillhart daemon is already running");
  }
}

// A holder whose socket drops the hello (a daemon that has just died) is
// waited for; once it lets go, the lock is taken and kept.
TEST(DaemonTakeLock, TheLockOfADaemonThatDiesWithoutAnsweringIsTakenOnceItLetsGo) {
  test::TempDir tmp;
  const DaemonPaths paths = daemon_paths_in(tmp.path());
  LockFile held = hold_lock(paths);
  DaemonStandin::Options o;
  o.hello_hang_up = DaemonStandin::HelloHangUp::Unread;
  DaemonStandin dying(paths, o);
  std::thread letting_go([&] {
    EXPECT_TRUE(test::wait_for([&] { return test::flock_has_waiter(daemon_lock_path(paths)); }));
    held.release();
  });
  auto taken = daemon_take_lock(paths, 30s);
  letting_go.join();
  ASSERT_TRUE(taken.ok()) << taken.error().to_string();
  EXPECT_TRUE(taken->held());
  EXPECT_TRUE(daemon_lock_held(paths));
}

}  // namespace
}  // namespace qh
