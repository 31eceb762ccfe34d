// Writing an enrollment: private directories and files, refusal without
// --force, stamped backups with it, symbolic links, and a failed write that
// leaves the earlier enrollment whole.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "maintenance/policy/policy_fixture.h"
#include "maintenance/policy/policy_json.h"
#include "maintenance/enrollment/enroll.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStamp = "20250314T091500Z";

// All enrollment state lives under a fresh temporary home for each test.
class EnrollTest : public ::testing::Test {
 protected:
  fs::path home() const { return tmp_ / "qh-home"; }
  // The repository octo/app maps to the directory octo--app, as the first test asserts through
  // maintenance_repo_dir.
  fs::path dir() const { return home() / "maintenance" / "octo--app"; }
  Intake intake() const { return Intake{{"tests/test_bug.py"}, {"The reproduction passes."}}; }
  // On success the result lists the backup files written, which is empty when nothing was
  // replaced.
  Result<std::vector<fs::path>> enroll(const MaintenancePolicy& p, bool force) {
    return maintenance_enroll(p, intake(), home(), force, kStamp);
  }

  TempDir tmp_;
};

TEST_F(EnrollTest, WritesPrivateFilesInPrivateDirectories) {
  EXPECT_EQ(maintenance_repo_dir(home(), "octo/app"), dir());
  auto backups = enroll(sample_policy(), false);
  ASSERT_TRUE(backups.ok()) << backups.error().to_string();
  EXPECT_TRUE(backups->empty());
  // Every directory created on the way, from the data home down, must end up with mode 0700.
  for (const fs::path& d : {home(), home() / "maintenance", dir()}) EXPECT_EQ(file_mode(d), 0700u) << d;
  const std::string policy = read_all(dir() / "policy.json");
  EXPECT_EQ(policy, *maintenance_policy_to_pretty_json(sample_policy()));
  // The written policy is the pretty JSON text and ends with a newline.
  EXPECT_EQ(policy.back(), '\n');
  EXPECT_EQ(read_all(dir() / "intake.json"), *intake_to_pretty_json(intake()));
  for (const char* f : {"policy.json", "intake.json"}) EXPECT_EQ(file_mode(dir() / f), 0600u) << f;
  // Exactly two entries, so no temporary or backup file is left beside the two files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 2);
}

TEST_F(EnrollTest, RefusedWithoutForceAndBackedUpWithIt) {
  ASSERT_TRUE(enroll(sample_policy(), false).ok());
  const std::string before = read_all(dir() / "policy.json");
  MaintenancePolicy next = sample_policy();
  // Changing the revision makes the forced write distinguishable from the first enrollment.
  next.revision = "r2";
  auto refused = enroll(next, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "octo/app is already enrolled in " + dir().string() +
                                             "; pass --force to replace it (the current files are kept as .bak)");
  // The refusal leaves policy.json byte for byte as it was.
  EXPECT_EQ(read_all(dir() / "policy.json"), before);

  auto forced = enroll(next, true);
  ASSERT_TRUE(forced.ok()) << forced.error().to_string();
  const fs::path policy_bak = dir() / "policy.json.20250314T091500Z.bak";
  const fs::path intake_bak = dir() / "intake.json.20250314T091500Z.bak";
  // Backups are reported policy first, then intake.
  EXPECT_EQ(*forced, (std::vector<fs::path>{policy_bak, intake_bak}));
  EXPECT_EQ(read_all(policy_bak), before);
  EXPECT_EQ(read_all(dir() / "policy.json"), *maintenance_policy_to_pretty_json(next));

  // A second forced enrollment with the same stamp finds policy.json.<stamp>.bak already present
  // and fails, so a backup is never overwritten and the current policy stays as it was.
  auto again = enroll(sample_policy(), true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), policy_bak.string() + " already exists; retry in a second");
  EXPECT_EQ(read_all(dir() / "policy.json"), *maintenance_policy_to_pretty_json(next));
}

TEST_F(EnrollTest, OnlyTheFilesThatExistAreBackedUp) {
  // Only intake.json exists beforehand, so the forced enrollment backs up that file alone and
  // reports no backup for policy.json.
  tmp_.write("qh-home/maintenance/octo--app/intake.json", "{}\n");
  auto forced = enroll(sample_policy(), true);
  ASSERT_TRUE(forced.ok()) << forced.error().to_string();
  EXPECT_EQ(*forced, std::vector<fs::path>{dir() / "intake.json.20250314T091500Z.bak"});
  EXPECT_EQ(read_all(dir() / "intake.json.20250314T091500Z.bak"), "{}\n");
}

TEST_F(EnrollTest, SymbolicLinks) {
  // A data home that is a link to a directory is accepted and its target
  // made private.
  fs::create_directories(tmp_ / "real-home");
  // The target starts fully open, so the 0700 checked afterwards must have been set through the
  // link.
  fs::permissions(tmp_ / "real-home", fs::perms::all);
  fs::create_directory_symlink(tmp_ / "real-home", home());
  ASSERT_TRUE(enroll(sample_policy(), false).ok());
  EXPECT_EQ(file_mode(tmp_ / "real-home"), 0700u);

  // An enrollment directory that is a link is refused.
  TempDir other;
  fs::create_directories(other / "qh-home" / "maintenance");
  fs::create_directories(other / "elsewhere");
  // The per-repository directory itself is a link; enrollment is refused even with force and
  // nothing is written into the link's target.
  fs::create_directory_symlink(other / "elsewhere", other / "qh-home" / "maintenance" / "octo--app");
  auto refused = maintenance_enroll(sample_policy(), intake(), other / "qh-home", true, kStamp);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), (other / "qh-home" / "maintenance" / "octo--app").string() +
                                             " is a symlink; Quillhart state directories must be real directories");
  EXPECT_TRUE(fs::is_empty(other / "elsewhere"));
}

TEST_F(EnrollTest, APolicyLinkCountsAsEnrolledAndIsMovedAsALink) {
  fs::create_directories(dir());
  tmp_.write("target.json", "kept");
  // policy.json is a link to a file outside the directory; its presence alone counts as an
  // existing enrollment.
  fs::create_symlink(tmp_ / "target.json", dir() / "policy.json");
  ASSERT_FALSE(enroll(sample_policy(), false).ok());
  auto forced = enroll(sample_policy(), true);
  ASSERT_TRUE(forced.ok()) << forced.error().to_string();
  // Forcing renames the link itself to the backup name, writes a new regular policy.json, and
  // leaves the link's target untouched.
  EXPECT_TRUE(fs::is_symlink(dir() / "policy.json.20250314T091500Z.bak"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir() / "policy.json")));
  EXPECT_EQ(read_all(tmp_ / "target.json"), "kept");
}

TEST_F(EnrollTest, AFailedWritePutsTheEarlierEnrollmentBack) {
  ASSERT_TRUE(enroll(sample_policy(), false).ok());
  const std::string policy = read_all(dir() / "policy.json");
  const std::string intake_text = read_all(dir() / "intake.json");
  // The new intake is larger than files may grow, the new policy is not:
  // policy.json is written, intake.json fails.
  Intake big = intake();
  // Sixteen 1000-byte criteria push the intake JSON past the 4096-byte limit, while the policy
  // still fits under it.
  big.acceptance_criteria = std::vector<std::string>(16, std::string(1000, 'x'));
  MaintenancePolicy next = sample_policy();
  next.revision = "r2";
  // Declared outside the blocks so each ScopedFileSizeLimit is released before the assertions read
  // any files.
  Result<std::vector<fs::path>> failed = std::vector<fs::path>{};
  {
    ScopedFileSizeLimit limit(4096);
    failed = maintenance_enroll(next, big, home(), true, kStamp);
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find("could not write temporary file"), std::string::npos)
      << failed.error().to_string();
  // Both files are back to their earlier contents and only two entries remain, so neither a backup
  // nor a temporary file is left behind.
  EXPECT_EQ(read_all(dir() / "policy.json"), policy);
  EXPECT_EQ(read_all(dir() / "intake.json"), intake_text);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 2);

  // A first enrollment that fails leaves nothing behind.
  TempDir fresh;
  {
    ScopedFileSizeLimit limit(4096);
    failed = maintenance_enroll(next, big, fresh / "qh-home", false, kStamp);
  }
  ASSERT_FALSE(failed.ok());
  // The directory may remain after a failed first enrollment, but it must hold no files.
  EXPECT_TRUE(fs::is_empty(fresh / "qh-home" / "maintenance" / "octo--app"));
}

}  // namespace
}  // namespace qh::test
