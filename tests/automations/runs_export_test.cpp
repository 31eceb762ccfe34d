#include "automations/runs_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/automation_rows.h"
#include "support/export_targets.h"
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

}  // namespace
}  // namespace qh
