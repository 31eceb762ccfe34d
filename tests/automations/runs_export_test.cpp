#include "automations/runs_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "support/automation_rows.h"
#include "support/export_targets.h"
#include "support/names_swapping.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "task_store/task_store.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// The export of the runs of workspace "/w" in its two steps, as the command
// takes them: the target opened and judged, then written.
class RunsExport : public ::testing::Test {
 protected:
  RunsExport() { test::store_run(store_, test::queued_run(test::command_automation("/w", "/bin/true"))); }

  void open_at(const fs::path& path) {
    auto opened = open_runs_export_target(path, data_home_, {});
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    target_.emplace(std::move(opened).value());
  }
  // The export's error, or nothing when it was written.
  std::string write() {
    auto exported = export_workspace_runs(store_, "/w", *target_);
    if (!exported.ok()) return exported.error().to_string();
    EXPECT_EQ(exported.value(), 1u);
    return "";
  }

  test::TempDir tmp_;
  const fs::path data_home_ = tmp_.path() / "data";
  TaskStore store_ = test::open_test_store(task_store_dir(data_home_));
  std::optional<RunsExportTarget> target_;
};

// What came to stand at the name after the target was judged, before the
// export takes the name, is refused, and left exactly as it was.
TEST_F(RunsExport, ASecondNameMadeAfterTheTargetWasJudgedIsRefused) {
  test::expect_late_arrivals_refused(
      tmp_.path(), data_home_, [&](const fs::path& path) { open_at(path); }, [&] { return write(); },
      [&](test::LateArrival kind, const fs::path& path) {
        const std::string what = kind == test::LateArrival::kDataHomeSecondName
                                     ? "one of quillhart's own files in its data home " + data_home_.string()
                                     : std::string("not a regular file with a single name");
        return "Refusing to export over " + path.string() + ": it is " + what + "; choose another path";
      });
}

// The first step refuses a file the program keeps before anything is made
// in its folder.
TEST_F(RunsExport, TheFirstStepRefusesAKeptTargetBeforeMakingAnythingThere) {
  test::expect_kept_targets_refused_on_opening(
      tmp_.path(), data_home_,
      [&](const fs::path& path) {
        auto opened = open_runs_export_target(path, data_home_, {});
        return opened.ok() ? std::string() : opened.error().to_string();
      },
      [](const fs::path& path, const std::string& what) {
        return "Refusing to export over " + path.string() + ": it is " + what + "; choose another path";
      });
}

// A folder on the way swapped for a link while the export opens it: the
// refusal names the target and says what happened.
TEST_F(RunsExport, AFolderSwappedWhileItIsOpenedIsRefusedInThoseWords) {
  test::expect_swapped_folder_refused(
      tmp_.path(),
      [&](const fs::path& path) {
        auto opened = open_runs_export_target(path, data_home_, {});
        return opened.ok() ? std::string() : opened.error().to_string();
      },
      [](const fs::path& path) {
        return "Could not create " + path.string() + ": the path changed while it was being opened";
      });
}

TEST_F(RunsExport, LandsInTheFolderItOpened) {
  test::expect_export_lands_in_the_opened_folder(
      tmp_.path(), [&](const fs::path& path) { open_at(path); }, [&] { EXPECT_EQ(write(), ""); });
}

// A relative target starts from the working directory, walked from the
// root along its path. Here that folder is renamed away and another put at
// its name, over and over, while exports run in it: each export refuses
// ("the path changed while it was being opened"), writing nothing in either
// folder, or, when its walk reached the working directory itself, writes
// there and only there.
TEST_F(RunsExport, AWorkingDirectoryMovedWhileItsPathIsWalkedIsRefused) {
  const fs::path root = tmp_.path() / "moving";
  fs::create_directories(root / "cwd");
  fs::create_directories(root / "other");
  // Both folders by identity, whatever their names are at the moment.
  const UniqueFd cwd(::open((root / "cwd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd other(::open((root / "other").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(cwd.valid() && other.valid());
  const auto holds = [](const UniqueFd& dir) {
    struct stat st {};
    return ::fstatat(dir.get(), "runs.jsonl", &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  const auto empty = [](const UniqueFd& dir) { return fs::is_empty("/proc/self/fd/" + std::to_string(dir.get())); };
  int refused = 0;
  int written = 0;
  uint64_t swaps = 0;
  {
    const test::ScopedCwd in(root / "cwd");
    const test::NamesSwapping swapping(root, "cwd", "other");
    // As many exports as it takes to meet the change, however long a busy
    // machine makes that.
    while (refused < 10 && swapping.within_limit()) {
      auto opened = open_runs_export_target("runs.jsonl", data_home_, {});
      if (!opened.ok()) {
        ASSERT_EQ(opened.error().to_string(),
                  "Could not create runs.jsonl: the path changed while it was being opened");
        ASSERT_TRUE(empty(cwd) && empty(other));
        ++refused;
        continue;
      }
      target_.emplace(std::move(opened).value());
      ASSERT_EQ(write(), "");
      ASSERT_FALSE(holds(other)) << "written in the folder that took the working directory's name";
      ASSERT_TRUE(holds(cwd));
      ASSERT_EQ(::unlinkat(cwd.get(), "runs.jsonl", 0), 0);
      ++written;
    }
    swaps = swapping.swaps();
  }
  EXPECT_EQ(refused, 10) << written << " exports written while " << swaps << " swaps were made";
}

}  // namespace
}  // namespace qh
