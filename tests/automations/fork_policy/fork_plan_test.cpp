#include "automations/fork_policy/fork_plan.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

const std::string kRun = "0b7d1e5e-3f1a-4c2b-9a6e-2f4d8c1b7a90";

TEST(ForkPlan, Slugs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Nightly Test-Fix!", "nightly-test-fix"},
      {" \xC3\x84nderung 2 ", "nderung-2"},
      {"!!!", "run"},
      {"", "run"},
      {std::string(60, 'A'), std::string(40, 'a')},
      // The 40th and 41st characters are separators: the cut ends on the
      // last letter before them.
      {std::string(38, 'a') + "b  cd", std::string(38, 'a') + "b"},
      {"a\xE2\x80\x94" "b", "a-b"},
      {"x__y--z", "x-y-z"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(fork_name_slug(name), slug) << name;
}

TEST(ForkPlan, Plans) {
  const ForkPlan in_place = plan_run_fork(ForkPolicy::InPlace, ForkCleanup::AlwaysDelete, kRun, "N");
  EXPECT_FALSE(in_place.checkout);
  EXPECT_FALSE(in_place.branch);
  EXPECT_EQ(in_place.cleanup, ForkCleanup::AlwaysDelete);
  ASSERT_FALSE(fork_plan_branch(in_place).ok());
  EXPECT_EQ(fork_plan_branch(in_place).error().to_string(), "Fork plan is missing a branch");

  const ForkPlan worktree = plan_run_fork(ForkPolicy::NewWorktree, ForkCleanup::AlwaysKeep, kRun, "N");
  EXPECT_TRUE(worktree.checkout);
  EXPECT_EQ(*fork_plan_branch(worktree), "quillhart/automation/" + kRun);

  const ForkPlan branch = plan_run_fork(ForkPolicy::NewBranch, ForkCleanup::AlwaysKeep, kRun, "Nightly Build");
  EXPECT_EQ(*fork_plan_branch(branch), "quillhart/automation/nightly-build/" + kRun);
}

TEST(ForkPlan, CheckoutPathChecks) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "tasks";
  auto path = prepare_run_checkout_path(dir, kRun);
  ASSERT_TRUE(path.ok()) << path.error().to_string();
  EXPECT_EQ(*path, fs::canonical(dir / "automation-worktrees") / kRun);
  EXPECT_EQ(test::file_mode(dir / "automation-worktrees"), 0700u);
  EXPECT_EQ(*run_worktree_path(dir, kRun), *path);
  EXPECT_FALSE(run_worktree_path(dir, "not-a-uuid").ok());

  // A leftover of the same run is refused and left alone.
  tmp.write("tasks/automation-worktrees/" + kRun + "/keep.txt", "mine");
  auto leftover = prepare_run_checkout_path(dir, kRun);
  ASSERT_FALSE(leftover.ok());
  EXPECT_EQ(leftover.error().to_string(), "The run worktree already exists; no files were overwritten");
  EXPECT_EQ(test::read_all(*path / "keep.txt"), "mine");

  // Storage that is a link to a real directory is refused.
  const fs::path linked = tmp.path() / "linked";
  fs::create_directories(tmp.path() / "real");
  fs::create_directories(linked);
  fs::create_directory_symlink(tmp.path() / "real", linked / "automation-worktrees");
  auto refused = prepare_run_checkout_path(linked, kRun);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Worktree storage must be a real directory");
}

TEST(ForkPlan, CleanupTable) {
  struct ForkPlanCase {
    ForkCleanup cleanup;
    const char* status;
    bool removes;
  };
  const std::vector<ForkPlanCase> cases = {
      {ForkCleanup::AlwaysKeep, "exited", false},      {ForkCleanup::AlwaysKeep, "failed", false},
      {ForkCleanup::KeepOnFailure, "exited", true},    {ForkCleanup::KeepOnFailure, "failed", false},
      {ForkCleanup::KeepOnFailure, "timedOut", false}, {ForkCleanup::KeepOnFailure, "outputLimit", false},
      {ForkCleanup::KeepOnFailure, "cancelled", false}, {ForkCleanup::AlwaysDelete, "exited", true},
      {ForkCleanup::AlwaysDelete, "cancelled", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fork_cleanup_removes(c.cleanup, c.status), c.removes) << static_cast<int>(c.cleanup) << c.status;
  }
}

}  // namespace
}  // namespace qh
