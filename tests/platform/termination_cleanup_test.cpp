// Names registered for removal go when SIGINT, SIGTERM, SIGHUP or SIGQUIT
// ends the process, which still ends as the signal's default would; an
// ignored signal, one another part of the program catches, a forgotten name
// and a forked child's signal leave them. Each process under test is a forked
// copy of the test, or, where what the test process did before would change
// the outcome, a fresh program (tests/fixtures/termination_probe.cpp).

#include "platform/termination_cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/termination_signals.h"
#include "support/build_paths.h"
#include "support/forked_child.h"
#include "support/temp_dir.h"

namespace qh::platform {
namespace {

namespace fs = std::filesystem;
using test::ForkedChild;
using test::ForkedChildEnd;
using test::TempDir;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool termination_cleanup_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The handler of `sig` as it stands.
void (*handler_of(int sig))(int) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

// Both ways of naming a file: a path, and a name in an open directory; a
// registration moved to another handle, and one forgotten.
TEST(TerminationCleanup, EachSignalRemovesTheNamesAndEndsTheProcessAsItsDefaultWould) {
  for (int sig : kCleanupSignals) {
    SCOPED_TRACE(signal_name(sig));
    TempDir tmp;
    const fs::path by_path = tmp.write("by-path.tmp", "x");
    const fs::path by_name = tmp.write("d/by-name.tmp", "x");
    const fs::path moved = tmp.write("moved.tmp", "x");
    const fs::path forgotten = tmp.write("forgotten.tmp", "x");
    const fs::path kept = tmp.write("kept", "x");
    // Set in the child's copy of this frame.
    RemoveOnTermination path_handle, name_handle, moved_handle;
    ForkedChild child([&] {
      const int dir = ::open((tmp / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      path_handle = RemoveOnTermination::arm(AT_FDCWD, by_path.native());
      name_handle = RemoveOnTermination::arm(dir, "by-name.tmp");
      RemoveOnTermination first = RemoveOnTermination::arm(AT_FDCWD, moved.native());
      moved_handle = std::move(first);
      RemoveOnTermination gone = RemoveOnTermination::arm(AT_FDCWD, forgotten.native());
      gone.forget();
      return dir >= 0 && !first.armed() && moved_handle.armed() && !gone.armed();
    });
    ASSERT_TRUE(child.ready());
    child.signal(sig);
    const ForkedChildEnd end = child.end();
    EXPECT_EQ(end.signal, sig);
    EXPECT_FALSE(termination_cleanup_exists(by_path));
    EXPECT_FALSE(termination_cleanup_exists(by_name));
    EXPECT_FALSE(termination_cleanup_exists(moved));
    EXPECT_TRUE(termination_cleanup_exists(forgotten));
    EXPECT_TRUE(termination_cleanup_exists(kept));
  }
}

// With everything forgotten the handler does what the default would.
TEST(TerminationCleanup, ForgottenNamesStayAndTheProcessStillEnds) {
  TempDir tmp;
  const fs::path file = tmp.write("written.tmp", "x");
  ForkedChild child([&] {
    { RemoveOnTermination handle = RemoveOnTermination::arm(AT_FDCWD, file.native()); }
    return true;
  });
  ASSERT_TRUE(child.ready());
  child.signal(SIGTERM);
  EXPECT_EQ(child.end().signal, SIGTERM);
  EXPECT_TRUE(termination_cleanup_exists(file));
}

// More names than one block of the table holds, all at once.
TEST(TerminationCleanup, ManyNamesAtOnceAllGo) {
  TempDir tmp;
  std::vector<fs::path> files;
  for (int i = 0; i < 100; ++i) files.push_back(tmp.write(fmt::format("f{}.tmp", i), "x"));
  std::vector<RemoveOnTermination> handles;
  ForkedChild child([&] {
    for (const fs::path& f : files) handles.push_back(RemoveOnTermination::arm(AT_FDCWD, f.native()));
    return true;
  });
  ASSERT_TRUE(child.ready());
  child.signal(SIGHUP);
  EXPECT_EQ(child.end().signal, SIGHUP);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// nohup's SIGHUP and the like: the process goes on, the file stays.
TEST(TerminationCleanup, AnIgnoredSignalStaysIgnored) {
  for (int sig : kCleanupSignals) {
    SCOPED_TRACE(signal_name(sig));
    TempDir tmp;
    const fs::path file = tmp.write("written.tmp", "x");
    RemoveOnTermination handle;
    ForkedChild child(
        [&] {
          ::signal(sig, SIG_IGN);
          handle = RemoveOnTermination::arm(AT_FDCWD, file.native());
          return true;
        },
        [&] { return handler_of(sig) == SIG_IGN ? 0 : 2; });
    ASSERT_TRUE(child.ready());
    child.signal(sig);
    const ForkedChildEnd end = child.end();
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_TRUE(termination_cleanup_exists(file));
  }
}

// A command that catches the signal notes it and ends its own way; the name
// registered stays until that code removes it. Once the catcher goes, the
// signal removes the name again, whether it was registered before the
// catcher came or while it was there. The child notes that its catcher had
// the signal: ended by the signal either way, a child whose catcher was
// replaced by the removal would otherwise look the same.
TEST(TerminationCleanup, ACaughtSignalIsLeftToItsCatcherAndTheRemovalComesBackAfter) {
  for (bool registered_first : {true, false}) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
      SCOPED_TRACE(signal_name(sig) + (registered_first ? ", registered first" : ", caught first"));
      TempDir tmp;
      const fs::path file = tmp.write("written.tmp", "x");
      const fs::path caught_marker = tmp / "caught";
      RemoveOnTermination handle;
      std::unique_ptr<TerminationSignals> caught;
      ForkedChild child(
          [&] {
            if (registered_first) handle = RemoveOnTermination::arm(AT_FDCWD, file.native());
            auto signals = TerminationSignals::catch_signals();
            if (!signals.ok()) return false;
            caught = std::move(signals).value();
            if (!registered_first) handle = RemoveOnTermination::arm(AT_FDCWD, file.native());
            return true;
          },
          [&] {
            if (caught->received() != sig) return 2;
            if (!termination_cleanup_exists(file)) return 3;
            std::ofstream(caught_marker) << signal_name(sig);
            caught.reset();
            ::raise(sig);
            return 4;
          });
      ASSERT_TRUE(child.ready());
      child.signal(sig);
      const ForkedChildEnd end = child.end();
      EXPECT_EQ(end.exit_code, -1);
      EXPECT_EQ(end.signal, sig);
      EXPECT_FALSE(termination_cleanup_exists(file));
      EXPECT_EQ(test::read_all(caught_marker), signal_name(sig)) << "the child's catcher never had the signal";
    }
  }
}

// In a fresh process, so that nothing registered or caught earlier in the
// test process decides it: a catcher there before or after a registration
// keeps the signal (the command ends its own way), and when it goes, or
// when a registration's signal has its default put back, the default is the
// removal. A command that catches the signals after it has written a file
// (through the atomic writer, whose temporary name was registered) ends its
// own way too. The probe makes FILE.caught once its catcher has had the
// signal.
TEST(TerminationCleanup, AFreshProcessKeepsItsCatcherAndPutsTheRemovalBackForTheDefault) {
  struct Row {
    const char* scenario;
    int sig;
    bool caught;   // the probe's own catcher has the signal
    bool own_way;  // then the probe exits 0 instead of being ended by it
  };
  const Row rows[] = {
      {"register-then-catch", SIGTERM, true, false},   {"register-then-catch", SIGINT, true, false},
      {"catch-then-register", SIGHUP, true, false},    {"catch-then-register", SIGTERM, true, false},
      {"register-then-default", SIGINT, false, false}, {"register-then-default", SIGQUIT, false, false},
      {"write-then-catch", SIGTERM, true, true},       {"write-then-catch", SIGHUP, true, true},
      {"write-then-catch", SIGINT, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{}, {}", row.scenario, signal_name(row.sig)));
    TempDir tmp;
    const fs::path file = tmp.write("written.tmp", "x");
    ForkedChild child(test::termination_probe(),
                      {"termination_probe", row.scenario, std::to_string(row.sig), file.native()});
    ASSERT_TRUE(child.ready());
    child.signal(row.sig);
    const ForkedChildEnd end = child.end();
    if (row.own_way) {
      EXPECT_EQ(end.signal, 0);
      EXPECT_EQ(end.exit_code, 0) << "the probe's step " << end.exit_code << " failed";
      EXPECT_EQ(test::read_all(file), "written");
    } else {
      EXPECT_EQ(end.exit_code, -1) << "the probe's step " << end.exit_code << " failed";
      EXPECT_EQ(end.signal, row.sig);
      EXPECT_FALSE(termination_cleanup_exists(file));
    }
    EXPECT_EQ(termination_cleanup_exists(file.native() + ".caught"), row.caught);
  }
}

// A folder goes with everything in it, links removed and never followed.
TEST(TerminationCleanup, ARegisteredFolderGoesWithWhatItHolds) {
  TempDir tmp;
  const fs::path outside = tmp.write("outside/kept", "x");
  tmp.write("staging/db-0.sqlite3", "x");
  tmp.write("staging/maintenance/acme--api/policy.json", "x");
  fs::create_directory_symlink(tmp / "outside", tmp / "staging/link");
  RemoveOnTermination handle;
  ForkedChild child([&] {
    handle = RemoveOnTermination::arm_tree(AT_FDCWD, (tmp / "staging").native());
    return true;
  });
  ASSERT_TRUE(child.ready());
  child.signal(SIGTERM);
  EXPECT_EQ(child.end().signal, SIGTERM);
  EXPECT_FALSE(termination_cleanup_exists(tmp / "staging"));
  EXPECT_TRUE(termination_cleanup_exists(outside));
}

// A name that is someone else's until the file is made: registered only
// when `create` made it, and a signal that comes while it runs waits until
// then, so it finds the file registered or not made. Sent before the file
// is there or the moment it is, by any of the four.
TEST(TerminationCleanup, ANameRegisteredAsItsFileIsMadeIsCoveredFromTheStart) {
  for (int sig : kCleanupSignals) {
    for (bool signal_after_making : {false, true}) {
      for (bool taken : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, sent {} it is made, {}", signal_name(sig),
                                 signal_after_making ? "the moment" : "before",
                                 taken ? "the name was taken" : "the file was made"));
        TempDir tmp;
        const fs::path file = tmp / "archive.tar";
        if (taken) tmp.write("archive.tar", "someone else's");
        RemoveOnTermination handle;
        ForkedChild child([&] {
          handle = RemoveOnTermination::arm_if_created(AT_FDCWD, file.native(), [&] {
            // Sent as the file is made: handled once it is registered, or
            // once it is clear that nothing was made.
            if (!signal_after_making) ::raise(sig);
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (signal_after_making) ::raise(sig);
            if (fd < 0) return false;
            ::close(fd);
            return true;
          });
          return true;
        });
        EXPECT_FALSE(child.ready());
        EXPECT_EQ(child.end().signal, sig);
        if (taken) {
          EXPECT_EQ(test::read_all(file), "someone else's");
        } else {
          EXPECT_FALSE(termination_cleanup_exists(file));
        }
      }
    }
  }
}

// A copy of this process made by fork, ended by a signal, leaves the names
// this process registered.
TEST(TerminationCleanup, AForkedChildLeavesItsParentsNames) {
  TempDir tmp;
  const fs::path file = tmp.write("written.tmp", "x");
  RemoveOnTermination handle = RemoveOnTermination::arm(AT_FDCWD, file.native());
  ForkedChild child([] { return true; });
  ASSERT_TRUE(child.ready());
  child.signal(SIGTERM);
  EXPECT_EQ(child.end().signal, SIGTERM);
  EXPECT_TRUE(termination_cleanup_exists(file));
}

}  // namespace
}  // namespace qh::platform
