// The staging folders of backups and restores: made private beside their
// lock, gone with it, and pruned by a later backup only once no running
// backup or restore holds them.

#include "backup/staging_folder.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/random.h"
#include "support/forked_child.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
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

}  // namespace
}  // namespace qh::test
