#include "handoff/ledger_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "handoff/ledger_fixture.h"
#include "support/export_targets.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// A ledger export of one receipt in its two steps, as the command takes
// them: the target opened and judged, then written.
class LedgerExport : public ::testing::Test {
 protected:
  void open_at(const fs::path& path) {
    auto opened = open_ledger_export_target(path.string(), tmp_.path(), data_home_, {});
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    target_.emplace(std::move(opened).value());
  }
  // The export's error, or nothing when it was written.
  std::string write() {
    const Status exported = export_ledger_entries({test::sample_receipt("a", 60)}, *target_);
    return exported.ok() ? std::string() : exported.error().to_string();
  }

  test::TempDir tmp_;
  const fs::path data_home_ = tmp_.path() / "data";
  std::optional<LedgerExportTarget> target_;
};

// What came to stand at the name after the target was judged, before the
// export takes the name, is refused, and left exactly as it was.
TEST_F(LedgerExport, WhatCameToStandAtTheNameAfterItWasJudgedIsRefused) {
  test::expect_late_arrivals_refused(
      tmp_.path(), data_home_, [&](const fs::path& path) { open_at(path); }, [&] { return write(); },
      [&](test::LateArrival kind, const fs::path& path) {
        if (kind == test::LateArrival::kDataHomeSecondName) {
          return "cannot export the ledger onto " + path.string() +
                 ": it is one of quillhart's own files in its data home " + data_home_.string();
        }
        return "could not create export " + path.string() + ": Ledger file must be regular and not hard-linked";
      });
}

// The first step refuses a file the program keeps before anything is made
// in its folder: no temporary file comes and goes there.
TEST_F(LedgerExport, TheFirstStepRefusesAKeptTargetBeforeMakingAnythingThere) {
  test::expect_kept_targets_refused_on_opening(
      tmp_.path(), data_home_,
      [&](const fs::path& path) {
        auto opened = open_ledger_export_target(path.string(), tmp_.path(), data_home_, {});
        return opened.ok() ? std::string() : opened.error().to_string();
      },
      [](const fs::path& path, const std::string& what) {
        return "cannot export the ledger onto " + path.string() + ": it is " + what;
      });
}

// A folder on the way swapped for a link while the export opens it: the
// refusal names the target and says what happened.
TEST_F(LedgerExport, AFolderSwappedWhileItIsOpenedIsRefusedInThoseWords) {
  test::expect_swapped_folder_refused(
      tmp_.path(),
      [&](const fs::path& path) {
        auto opened = open_ledger_export_target(path.string(), tmp_.path(), data_home_, {});
        return opened.ok() ? std::string() : opened.error().to_string();
      },
      [](const fs::path& path) {
        return "could not create export " + path.string() + ": the path changed while it was being opened";
      });
}

TEST_F(LedgerExport, LandsInTheFolderItOpened) {
  test::expect_export_lands_in_the_opened_folder(
      tmp_.path(), [&](const fs::path& path) { open_at(path); }, [&] { EXPECT_EQ(write(), ""); });
}

}  // namespace
}  // namespace qh
