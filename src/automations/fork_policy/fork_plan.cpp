/*
 * Turns a run's fork policy into a plan and prepares the place for its checkout. plan_run_fork
 * picks the branch name, using fork_name_slug for named branches. Both path helpers require the
 * run id to parse as a UUID before it is joined under the worktrees directory.
 * prepare_run_checkout_path also creates and checks that parent before anything is checked out,
 * and fork_cleanup_removes decides after the run whether the checkout is deleted.
 */
#include "automations/fork_policy/fork_plan.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/files.h"
#include "core/random.h"

namespace qh {

namespace fs = std::filesystem;

std::string fork_name_slug(std::string_view name) {
  std::string slug;
  bool separator = false;
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // A character other than ASCII counts as one separator, whatever its length.
    size_t len = 1;
    // A lead byte of 0x80 or more takes in the continuation bytes after it (top bits 10), so a
    // multi-byte character is handled in one step.
    if (c >= 0x80) {
      while (i + len < name.size() && (static_cast<unsigned char>(name[i + len]) & 0xC0) == 0x80) ++len;
    }
    i += len;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += static_cast<char>(c);
      separator = false;
    } else if (c >= 'A' && c <= 'Z') {
      slug += static_cast<char>(c - 'A' + 'a');
      separator = false;
    } else if (!slug.empty() && !separator) {
      slug += '-';
      separator = true;
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // Cutting at 40 can leave a hyphen at the end, which is trimmed again, so the slug may end up
  // shorter than 40.
  if (slug.size() > kBranchSlugMaxChars) {
    slug.resize(kBranchSlugMaxChars);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
  }
  // A name made only of symbols, such as "!!!", leaves nothing and becomes "run", so the branch
  // never has an empty segment.
  return slug.empty() ? std::string("run") : slug;
}

ForkPlan plan_run_fork(ForkPolicy policy, ForkCleanup cleanup, std::string_view run_id, std::string_view name) {
  ForkPlan plan;
  plan.cleanup = cleanup;
  switch (policy) {
    // InPlace leaves the branch empty and checkout false; fork_plan_branch then reports the
    // missing branch.
    case ForkPolicy::InPlace: break;
    case ForkPolicy::NewWorktree:
      plan.checkout = true;
      plan.branch = std::string(kRunBranchPrefix) + std::string(run_id);
      break;
    case ForkPolicy::NewBranch:
      plan.checkout = true;
      // For example, the name "Nightly Build" with run id U gives the prefix, then
      // "nightly-build/", then U.
      plan.branch = std::string(kRunBranchPrefix) + fork_name_slug(name) + "/" + std::string(run_id);
      break;
  }
  return plan;
}

Result<fs::path> run_worktree_path(const fs::path& dir, std::string_view run_id) {
  // The UUID check runs before any path is formed, so the run id can only be one plain path
  // component.
  QH_TRY_STATUS(uuid_parse(run_id));
  const fs::path parent = dir / kRunWorktreesDir;
  std::error_code ec;
  const fs::path canonical = fs::canonical(parent, ec);
  // If the parent does not exist yet, canonical fails and the path as given is used; so the result
  // matches prepare_run_checkout_path only after the parent exists.
  return (ec ? parent : canonical) / std::string(run_id);
}

Result<std::string> fork_plan_branch(const ForkPlan& plan) {
  if (!plan.branch) return AppError("Fork plan is missing a branch");
  return *plan.branch;
}

Result<fs::path> prepare_run_checkout_path(const fs::path& dir, std::string_view run_id) {
  QH_TRY_STATUS(uuid_parse(run_id));
  const fs::path parent = dir / kRunWorktreesDir;
  QH_TRY_STATUS(create_private_dirs(parent));
  struct stat st {};
  // lstat is used instead of stat so that a symbolic link in place of the parent is seen, not
  // followed.
  if (::lstat(parent.c_str(), &st) != 0) return AppError::from_errno(errno);
  if (S_ISLNK(st.st_mode)) return AppError("Worktree storage must be a real directory");
  std::error_code ec;
  const fs::path canonical = fs::canonical(parent, ec);
  if (ec) return AppError::from_errno(ec.value());
  fs::path path = canonical / std::string(run_id);
  // Any entry already at the path is refused; only ENOENT means the path is free, and any other
  // stat failure is returned.
  if (::stat(path.c_str(), &st) == 0) return AppError("The run worktree already exists; no files were overwritten");
  if (errno != ENOENT) return AppError::from_errno(errno);
  return path;
}

bool fork_cleanup_removes(ForkCleanup cleanup, std::string_view status) {
  switch (cleanup) {
    case ForkCleanup::AlwaysKeep: return false;
    // For keep_on_failure only "exited" counts as success; any other status keeps the checkout.
    case ForkCleanup::KeepOnFailure: return status == "exited";
    case ForkCleanup::AlwaysDelete: return true;
  }
  // Reached only for a value outside the enumeration, which keeps the checkout.
  return false;
}

}  // namespace qh
