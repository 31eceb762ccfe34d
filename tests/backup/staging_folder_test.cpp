// The staging folders of backups and restores: made private beside their
// lock, gone with it, and pruned by a later backup only once no running
// backup or restore holds them, whenever the prune comes; and a backup and a
// restore into its data home never both go on while the restore places its
// files.

#include "backup/staging_folder.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/random.h"
#include "store/lock_file.h"
#include "support/forked_child.h"
#include "support/other_user.h"
#include "support/pty_sessions.h"
#include "support/temp_dir.h"
#include "support/thread_exit_hold.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// prune_stale_staging of `home` in a process of its own, as nobody when
// `as_nobody`; it must end well.
void prune_in_child(const fs::path& home, bool as_nobody) {
  ForkedChild pruner([&] {
    if (as_nobody && (::setgid(OtherUser::kUid) != 0 || ::setuid(OtherUser::kUid) != 0)) return false;
    prune_stale_staging(home);
    return true;
  });
  ASSERT_TRUE(pruner.ready());
  EXPECT_EQ(pruner.end().exit_code, 0);
}

TEST(StagingFolder, IsMadePrivateBesideItsLockAndGoesWithIt) {
  for (const StagingKind& kind : {kBackupStaging, kRestoreStaging}) {
    SCOPED_TRACE(std::string(kind.prefix));
    TempDir tmp;
    auto staging = StagingFolder::make(tmp.path(), kind);
    ASSERT_TRUE(staging.ok()) << staging.error().to_string();
    const std::string name = staging->path().filename().string();
    ASSERT_TRUE(name.starts_with(kind.prefix) && name.ends_with(kind.suffix)) << name;
    const std::string uuid = name.substr(kind.prefix.size(), name.size() - kind.prefix.size() - kind.suffix.size());
    std::vector<std::string> expected = {std::string(kind.prefix) + uuid + ".lock", name};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(tmp.path()), expected);
    EXPECT_EQ(file_mode(staging->path()), 0700u);
    tmp.write(name + "/db-0.sqlite3", "copy of a store");
    staging->remove();
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
}

TEST(StagingFolder, AFolderThatCannotBeMadeSaysWhichAndLeavesNothing) {
  TempDir tmp;
  auto staging = StagingFolder::make(tmp / "missing", kBackupStaging);
  ASSERT_FALSE(staging.ok());
  EXPECT_TRUE(staging.error().to_string().starts_with("could not create " + (tmp / "missing/.backup-").string()))
      << staging.error().to_string();
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// What a killed backup or restore leaves goes; what a running one uses, and
// every name that is not the program's own, stays.
TEST(StagingFolder, PruningTakesOnlyWhatNoRunningBackupOrRestoreHolds) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const std::string a = uuid_v4(), b = uuid_v4(), c = uuid_v4(), d = uuid_v4(), e = uuid_v4();
  // Left by runs that are gone: with and without their locks.
  tmp.write("home/.backup-" + a + ".tmp/db-0.sqlite3", "copy");
  tmp.write("home/.backup-" + a + ".lock", "");
  tmp.write("home/.backup-" + b + ".tmp/db-1.sqlite3", "copy");
  tmp.write("home/.restore-" + c + "/maintenance/acme--api/policy.json", "copy");
  tmp.write("home/.restore-" + d + ".lock", "");
  // A link at a staging folder's name goes; what it leads to stays.
  tmp.write("outside/kept", "x");
  fs::create_directory_symlink(tmp / "outside", home / (".backup-" + e + ".tmp"));
  // Not the program's names.
  const std::vector<std::string> others = {
      ".backup-" + std::string(36, 'x') + ".tmp",
      ".backup-" + fs::path(uuid_v4()).string() + ".tmp.bak",
      ".restore-" + uuid_v4() + ".tmp",
      ".backup-" + std::string("ABCDEF01-2345-4678-9ABC-DEF012345678") + ".tmp",
      "tasks",
  };
  for (const std::string& name : others) tmp.write("home/" + name + "/file", "x");
  // Running: one here, one in another process.
  auto running = StagingFolder::make(home, kBackupStaging);
  ASSERT_TRUE(running.ok());
  tmp.write("home/" + running->path().filename().string() + "/db-0.sqlite3", "copy");
  const std::vector<std::string> before = names_in(home);
  std::optional<StagingFolder> elsewhere;
  ForkedChild other([&] {
    auto made = StagingFolder::make(home, kRestoreStaging);
    if (!made.ok()) return false;
    elsewhere.emplace(std::move(made).value());
    return true;
  });
  ASSERT_TRUE(other.ready());
  // The other process's folder and lock, and this one's.
  std::vector<std::string> expected = others;
  for (const std::string& name : names_in(home)) {
    if (std::find(before.begin(), before.end(), name) == before.end()) expected.push_back(name);
  }
  ASSERT_EQ(expected.size(), others.size() + 2);
  const std::string running_name = running->path().filename().string();
  expected.push_back(running_name);
  expected.push_back(running_name.substr(0, running_name.size() - 4) + ".lock");
  std::sort(expected.begin(), expected.end());

  prune_stale_staging(home);
  EXPECT_EQ(names_in(home), expected);
  EXPECT_EQ(read_all(tmp / "outside/kept"), "x");
  EXPECT_EQ(read_all(running->path() / "db-0.sqlite3"), "copy");

  // Killed: nothing of it can run again, so the next prune takes it.
  other.signal(SIGKILL);
  other.end();
  running->remove();
  prune_stale_staging(home);
  std::vector<std::string> remaining = others;
  std::sort(remaining.begin(), remaining.end());
  EXPECT_EQ(names_in(home), remaining);
}

// A run held between making its lock file and locking it, as a loaded
// machine may hold it, while other runs prune: its lock and its folder stay
// its own, whatever the prunes find in that moment.
TEST(StagingFolder, APruneInTheMomentBeforeARunLocksNeverTakesTheRunsFolder) {
  const LockFileMessages messages{"not regular", "busy"};
  struct Case {
    std::string what;
    // Run once in the moment between the first attempt's making its lock
    // file and locking it; what it hands back is kept until the next one.
    std::function<std::optional<LockFile>(const fs::path& home, const fs::path& lock)> in_the_gap;
  };
  const std::vector<Case> cases = {
      {"two prunes find the new lock free",
       [](const fs::path& home, const fs::path&) {
         prune_stale_staging(home);
         prune_stale_staging(home);
         return std::optional<LockFile>();
       }},
      {"a prune holds the new lock",
       [&](const fs::path&, const fs::path& lock) {
         auto held = try_share_lock_file(lock, messages);
         EXPECT_TRUE(held.ok() && held->has_value());
         return held.ok() ? std::move(*held) : std::optional<LockFile>();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path home = tmp / "home";
    fs::create_directories(home);
    int attempts = 0;
    std::optional<LockFile> held_in_gap;
    auto staging = StagingFolder::make(home, kBackupStaging, [&](const fs::path& lock) {
      if (attempts++ == 0) held_in_gap = c.in_the_gap(home, lock);
      else held_in_gap.reset();
    });
    held_in_gap.reset();
    ASSERT_TRUE(staging.ok()) << staging.error().to_string();
    tmp.write("home/" + staging->path().filename().string() + "/db-0.sqlite3", "copy");
    const std::vector<std::string> running = names_in(home);
    ASSERT_EQ(running.size(), 2u);

    // Later runs prune while this one goes on.
    prune_stale_staging(home);
    prune_stale_staging(home);
    EXPECT_EQ(names_in(home), running);
    EXPECT_EQ(read_all(staging->path() / "db-0.sqlite3"), "copy");
    tmp.write("home/" + staging->path().filename().string() + "/db-1.sqlite3", "copy");
    EXPECT_EQ(read_all(staging->path() / "db-1.sqlite3"), "copy");
    // Its lock is still taken.
    const fs::path lock = home / running[0];
    ASSERT_TRUE(running[0].ends_with(".lock")) << running[0];
    auto look = try_share_lock_file(lock, messages);
    ASSERT_TRUE(look.ok()) << look.error().to_string();
    EXPECT_FALSE(look->has_value());

    staging->remove();
    prune_stale_staging(home);
    EXPECT_TRUE(fs::is_empty(home));
  }
}

// A prune only ever takes locks that are there, and leaves their mode as it
// found it: a lock planted as a second name of another file, and a folder it
// may not empty, leave that file as it was and no new lock behind.
TEST(StagingFolder, APruneNeverMakesALockNorChangesAMode) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const std::string planted = uuid_v4(), stuck = uuid_v4();
  tmp.write("home/.backup-" + planted + ".tmp/db-0.sqlite3", "copy");
  tmp.write("other/notes.txt", "someone's notes");
  ASSERT_EQ(::chmod((tmp / "other/notes.txt").c_str(), 0644), 0);
  fs::create_hard_link(tmp / "other/notes.txt", home / (".backup-" + planted + ".lock"));
  // Left without its lock, with a file in it that the pruning user may not
  // remove.
  tmp.write("home/.restore-" + stuck + "/tasks/tasks.sqlite3", "copy");
  const fs::path stuck_inner = home / (".restore-" + stuck) / "tasks";
  ASSERT_EQ(::chmod(stuck_inner.c_str(), 0555), 0);
  // Root may remove anything: the prune then runs as nobody, who owns all
  // but the folder it may not empty.
  const bool as_nobody = ::geteuid() == 0;
  if (as_nobody) {
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    OtherUser::give(home);
    OtherUser::give(tmp / "other/notes.txt");
    ASSERT_EQ(::lchown(stuck_inner.c_str(), 0, 0), 0);
    ASSERT_EQ(::lchown((stuck_inner / "tasks.sqlite3").c_str(), 0, 0), 0);
  }
  prune_in_child(home, as_nobody);

  EXPECT_EQ(file_mode(tmp / "other/notes.txt"), 0644u);
  EXPECT_EQ(read_all(tmp / "other/notes.txt"), "someone's notes");
  EXPECT_EQ(names_in(home), (std::vector<std::string>{".restore-" + stuck}));
  EXPECT_EQ(read_all(stuck_inner / "tasks.sqlite3"), "copy");
}

// A lock that a prune cannot open is no sign that its run is gone, unlike
// a lock that is not there: the folder beside a name that is no lock file,
// or beside a running run's lock that the pruning user may not read, stays.
TEST(StagingFolder, APruneLeavesAFolderWhoseLockItCannotOpen) {
  struct Case {
    std::string what;
    // Puts something at the lock's name; none: a running run's lock.
    std::function<void(const fs::path& lock)> plant;
  };
  const std::vector<Case> cases = {
      {"a folder at the lock's name", [](const fs::path& lock) { fs::create_directory(lock); }},
      {"a pipe at the lock's name", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"a running run's lock the pruning user may not read", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Root may read any lock: the prune then runs as nobody.
    const bool as_nobody = !c.plant;
    if (as_nobody && ::geteuid() != 0) continue;
    TempDir tmp;
    const fs::path home = tmp / "home";
    fs::create_directories(home);
    std::optional<StagingFolder> running;
    fs::path folder;
    if (as_nobody) {
      ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
      OtherUser::give(home);
      auto made = StagingFolder::make(home, kBackupStaging);
      ASSERT_TRUE(made.ok()) << made.error().to_string();
      running.emplace(std::move(made).value());
      folder = running->path();
      // A folder the pruning user could empty, were it to try.
      OtherUser::give(folder);
    } else {
      const std::string uuid = uuid_v4();
      folder = home / (".backup-" + uuid + ".tmp");
      c.plant(home / (".backup-" + uuid + ".lock"));
    }
    tmp.write((folder / "db-0.sqlite3").lexically_relative(tmp.path()).string(), "copy");
    if (as_nobody) OtherUser::give(folder / "db-0.sqlite3");
    const std::vector<std::string> before = names_in(home);
    prune_in_child(home, as_nobody);
    EXPECT_EQ(names_in(home), before);
    EXPECT_EQ(read_all(folder / "db-0.sqlite3"), "copy");
  }
}

// A restore about to place its files tells of a wait only when a backup
// still holds its lock: the lock of one that is over is no reason to wait.
TEST(StagingFolder, ARestoreTellsOfAWaitOnlyWhileABackupRuns) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  tmp.write("home/.backup-" + uuid_v4() + ".lock", "");
  auto restore = StagingFolder::make(home, kRestoreStaging);
  ASSERT_TRUE(restore.ok()) << restore.error().to_string();
  int told = 0;
  EXPECT_TRUE(restore->wait_for_backups_before_placing([&](std::optional<pid_t>) { ++told; }).ok());
  EXPECT_EQ(told, 0);
}

// The folder of the one restore among the names in `home`.
fs::path restore_folder_in(const fs::path& home) {
  for (const std::string& name : names_in(home)) {
    if (name.starts_with(".restore-") && !name.ends_with(".lock")) return home / name;
  }
  return {};
}

// A backup that begins while a restore into its data home places its files
// is refused in words that name the restore; one beside a restore that is
// still extracting, or beside one that was killed, goes on.
TEST(StagingFolder, ABackupIsRefusedOnlyWhileARestoreIntoItsDataHomePlaces) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  const auto backup_refusal = [&]() -> std::string {
    auto backup = StagingFolder::make(home, kBackupStaging);
    if (!backup.ok()) return "not made: " + backup.error().to_string();
    Status refused = backup->refuse_while_restore_places();
    return refused.ok() ? "" : refused.error().to_string();
  };
  for (bool placing : {false, true}) {
    SCOPED_TRACE(placing ? "placing" : "extracting");
    std::optional<StagingFolder> restore;
    ForkedChild restorer([&] {
      auto made = StagingFolder::make(home, kRestoreStaging);
      if (!made.ok()) return false;
      restore.emplace(std::move(made).value());
      return !placing || restore->wait_for_backups_before_placing().ok();
    });
    ASSERT_TRUE(restorer.ready());
    EXPECT_EQ(backup_refusal(), placing ? "a restore into " + home.string() +
                                              " is running; run the backup again once it has ended"
                                        : "");
    // Killed while it goes on: nothing of it keeps a backup out.
    restorer.signal(SIGKILL);
    restorer.end();
    EXPECT_EQ(fs::exists(restore_folder_in(home) / ".placing"), placing);
    EXPECT_EQ(backup_refusal(), "");
    prune_stale_staging(home);
    EXPECT_TRUE(fs::is_empty(home));
  }
}

// A restore about to place its files waits until the backup that runs in
// the folder it restores into has ended.
TEST(StagingFolder, ARestoreWaitsForTheBackupsRunningWhereItPlaces) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  auto backup = StagingFolder::make(home, kBackupStaging);
  ASSERT_TRUE(backup.ok());
  const std::string backup_folder = backup->path().filename().string();
  const fs::path backup_lock = home / (backup_folder.substr(0, backup_folder.size() - 4) + ".lock");
  ASSERT_TRUE(fs::exists(backup_lock));
  std::optional<StagingFolder> restore;
  ForkedChild restorer(
      [&] {
        auto made = StagingFolder::make(home, kRestoreStaging);
        if (!made.ok()) return false;
        restore.emplace(std::move(made).value());
        return true;
      },
      [&] {
        if (!restore->wait_for_backups_before_placing().ok()) return 1;
        // The backup is over when the wait ends.
        return fs::exists(backup_lock) ? 2 : 0;
      });
  ASSERT_TRUE(restorer.ready());
  ForkedChildEnd ended;
  std::thread letting_go([&] { ended = restorer.end(); });
  // It queues for the backup's lock, its folder marked as placing.
  const bool queued = wait_for([&] { return flock_has_waiter(backup_lock); });
  EXPECT_TRUE(fs::exists(restore_folder_in(home) / ".placing"));
  backup->remove();
  letting_go.join();
  EXPECT_TRUE(queued);
  EXPECT_EQ(ended.exit_code, 0);
}

}  // namespace
}  // namespace qh::test
