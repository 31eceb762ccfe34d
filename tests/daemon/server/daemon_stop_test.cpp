#include "daemon/server/daemon_stop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/unique_fd.h"
#include "daemon/server/daemon_files.h"
#include "platform/platform.h"
#include "store/lock_file.h"
#include "support/forked_child.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A daemon's runtime files, as a daemon that runs leaves them.
DaemonPaths runtime_files_in(const fs::path& home) {
  const DaemonPaths paths = daemon_paths_in(home);
  fs::create_directories(paths.dir);
  for (const fs::path* p : {&paths.socket, &paths.token, &paths.pid}) std::ofstream(*p) << "x";
  return paths;
}

std::vector<fs::path> files_left(const DaemonPaths& paths) {
  std::vector<fs::path> left;
  for (const fs::path* p : {&paths.socket, &paths.token, &paths.pid}) {
    if (path_exists_no_follow(*p)) left.push_back(p->filename());
  }
  return left;
}

// Removes the runtime files from `first` up to before `end`, in the daemon's
// order (socket, token, pid).
bool remove_files(const DaemonPaths& paths, size_t first, size_t end) {
  const fs::path* files[] = {&paths.socket, &paths.token, &paths.pid};
  for (size_t i = first; i < end; ++i) {
    if (::unlink(files[i]->c_str()) != 0) return false;
  }
  return true;
}

// A daemon's end taken apart: a process that has removed the first files and
// waits there, as a daemon slowed between two of its last steps; let go, it
// removes the ones its end still removes and exits. The descriptor of its
// end is opened while it waits, so the stop's wait sees the daemon's end
// itself, before anybody reaps it.
struct EndCase {
  const char* name;
  size_t removed_before_pause;  // of socket, token, pid
  size_t removed_at_end;        // of the three in all; < 3: it dies leaving files
  DaemonEnd at_pause;           // the stop's wait at the pause, watching the process
  DaemonEnd at_pause_unwatched; // the same without a descriptor of its end
  DaemonEnd after_end;
};

TEST(DaemonWaitEnd, NoPauseOfTheDaemonBetweenItsLastStepsPassesForItsEnd) {
  const EndCase cases[] = {
      {"socket gone, token and pid still there", 1, 3, DaemonEnd::TimedOut, DaemonEnd::TimedOut, DaemonEnd::Gone},
      {"socket and token gone, pid still there", 2, 3, DaemonEnd::TimedOut, DaemonEnd::TimedOut, DaemonEnd::Gone},
      {"all three gone, the process not yet ended", 3, 3, DaemonEnd::TimedOut, DaemonEnd::Gone, DaemonEnd::Gone},
      {"dies leaving its pid file", 2, 2, DaemonEnd::TimedOut, DaemonEnd::TimedOut, DaemonEnd::FilesLeft},
      {"dies leaving all three", 0, 0, DaemonEnd::TimedOut, DaemonEnd::TimedOut, DaemonEnd::FilesLeft},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const DaemonPaths paths = runtime_files_in(tmp.path());
    test::ForkedChild daemon([&] { return remove_files(paths, 0, c.removed_before_pause); },
                             [&] { return remove_files(paths, c.removed_before_pause, c.removed_at_end) ? 0 : 1; });
    ASSERT_TRUE(daemon.ready());
    const UniqueFd exit_fd(platform::open_process_exit_fd(daemon.pid()));
    ASSERT_TRUE(exit_fd.valid());

    // A deadline already past: one look.
    EXPECT_EQ(daemon_wait_end(paths, exit_fd.get(), Clock::now()), c.at_pause);
    EXPECT_EQ(daemon_wait_end(paths, -1, Clock::now()), c.at_pause_unwatched);

    // The wait that runs when the daemon ends wakes at its end.
    std::optional<DaemonEnd> end;
    std::thread waiting([&] { end = daemon_wait_end(paths, exit_fd.get(), Clock::now() + 60s); });
    const test::ForkedChildEnd ended = daemon.end();
    waiting.join();
    EXPECT_EQ(ended.exit_code, 0);
    EXPECT_EQ(end, c.after_end);
    if (c.after_end == DaemonEnd::Gone) {
      EXPECT_EQ(files_left(paths), std::vector<fs::path>{});
    }
  }
}

const LockFileMessages kOtherHolder{"not regular", "busy"};

// What the stop makes of a daemon that is not gone: the daemon's lock
// decides, and what a daemon without it left is removed.
struct AwaitCase {
  const char* name;
  bool ended;         // the process ended (else: still there, the deadline past)
  bool lock_held;     // somebody holds daemon.lock
  bool pid_is_folder; // daemon.pid cannot be removed
  const char* error;  // nullptr: success
  std::vector<fs::path> left;
};

TEST(DaemonAwaitStop, WhatADaemonLeftIsRemovedUnlessADaemonHoldsTheLock) {
  const std::vector<fs::path> all{"daemon.sock", "daemon.token", "daemon.pid"};
  const AwaitCase cases[] = {
      {"still there and holding its lock", false, true, false, "daemon did not stop within 5 seconds", all},
      {"still there, its lock let go", false, false, false, nullptr, {}},
      {"ended, its files left", true, false, false, nullptr, {}},
      {"ended, another daemon holds the lock", true, true, false, nullptr, all},
      {"a file that cannot be removed", false, false, true, "could not remove {pid}: Is a directory",
       {"daemon.pid"}},
  };
  for (const AwaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const DaemonPaths paths = runtime_files_in(tmp.path());
    if (c.pid_is_folder) {
      fs::remove(paths.pid);
      fs::create_directories(paths.pid / "inside");
    }
    std::optional<LockFile> lock;
    if (c.lock_held) {
      auto taken = try_lock_file(daemon_lock_path(paths), kOtherHolder);
      ASSERT_TRUE(taken.ok());
      lock.emplace(std::move(taken).value());
    }
    UniqueFd exit_fd;
    if (c.ended) {
      test::ForkedChild daemon([] { return true; });
      ASSERT_TRUE(daemon.ready());
      exit_fd = UniqueFd(platform::open_process_exit_fd(daemon.pid()));
      ASSERT_TRUE(exit_fd.valid());
      daemon.end();
    }
    const Status stopped = daemon_await_stop(paths, exit_fd.get(), Clock::now() + (c.ended ? 60s : 0s));
    if (c.error == nullptr) {
      EXPECT_TRUE(stopped.ok()) << stopped.error().to_string();
    } else {
      ASSERT_FALSE(stopped.ok());
      std::string expected = c.error;
      if (const auto at = expected.find("{pid}"); at != std::string::npos) expected.replace(at, 5, paths.pid.string());
      EXPECT_EQ(stopped.error().to_string(), expected);
    }
    EXPECT_EQ(files_left(paths), c.left);
  }
}

}  // namespace
}  // namespace qh
