#pragma once
// Where an automation run works and what is kept of that place afterwards:
// in the project folder itself, or in a fresh linked worktree of its
// committed HEAD on a new branch, kept under the task-store directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "automations/automation_records.h"
#include "base/result.h"

namespace qh {

struct ForkPlan {
  std::optional<std::string> branch;
  bool checkout = false;  // the run gets a checkout of its own
  ForkCleanup cleanup = ForkCleanup::AlwaysKeep;
};

// Branches of run checkouts begin with this.
inline constexpr std::string_view kRunBranchPrefix = "quillhart/automation/";
// The directory of run checkouts inside the task-store directory.
inline constexpr std::string_view kRunWorktreesDir = "automation-worktrees";
inline constexpr size_t kBranchSlugMaxChars = 40;

// in_place: no checkout; new_worktree: branch prefix + run id; new_branch:
// branch prefix + the name's slug + "/" + run id.
ForkPlan plan_run_fork(ForkPolicy policy, ForkCleanup cleanup, std::string_view run_id, std::string_view name);

// ASCII letters (lower-cased) and digits kept, every run of anything else
// one "-", none at either end, at most 40 characters; "run" when nothing is
// left.
std::string fork_name_slug(std::string_view name);

// `dir`/automation-worktrees/`run_id` (the parent canonical when it exists);
// the UUID parser's error for a run id that is no UUID.
Result<std::filesystem::path> run_worktree_path(const std::filesystem::path& dir, std::string_view run_id);

// The plan's branch; "Fork plan is missing a branch" when it has none.
Result<std::string> fork_plan_branch(const ForkPlan& plan);

// Creates the parent of the run's checkout (new directories 0700), refuses
// a parent that is a symbolic link ("Worktree storage must be a real
// directory") and a checkout path that already exists ("The run worktree
// already exists; no files were overwritten"), and returns the checkout
// path under the parent's canonical form. Nothing is created at the path.
Result<std::filesystem::path> prepare_run_checkout_path(const std::filesystem::path& dir, std::string_view run_id);

// Whether the checkout goes once the run ended with `status`: always_delete
// always, keep_on_failure only after "exited", always_keep never.
bool fork_cleanup_removes(ForkCleanup cleanup, std::string_view status);

}  // namespace qh
