/*
 * Produces a text report of a task worktree's changes, but only after re-checking the record
 * against the disk and git. The checks run in order. First come the record's status and checkout,
 * then canonical path equality and not-a-symlink. Next, workspace and worktree must both be git
 * top levels sharing one common git directory, and the repository's worktree list must still hold
 * this path, unlocked, on the recorded branch. Only then are git status and a diff against the
 * recorded starting commit run and joined with the branch and commit into one message.
 */
#include "task_worktrees/worktree_diff.h"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <system_error>
#include <vector>

#include "core/paths.h"
#include "core/text.h"
#include "process_group/git_command.h"
#include "task_worktrees/git_runner.h"

namespace qh {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kListSecs = 15;

struct ListedWorktree {
  std::string path;
  bool locked = false;
  std::optional<std::string> branch;
};

// `git worktree list --porcelain -z`: NUL-separated fields; "worktree <path>"
// starts an entry, "locked" marks it, "branch refs/heads/<name>" names it.
std::vector<ListedWorktree> parse_worktree_list(std::string_view text) {
  std::vector<ListedWorktree> entries;
  size_t pos = 0;
  // Fields are NUL-separated. The final field need not end in NUL, and the `<=` test also visits
  // an empty last field, which matches nothing. For example, "worktree /r\0locked\0" gives one
  // entry for /r, marked locked.
  while (pos <= text.size()) {
    size_t nul = text.find('\0', pos);
    std::string_view field = text.substr(pos, nul == std::string_view::npos ? std::string_view::npos : nul - pos);
    if (field.starts_with("worktree ")) {
      // 9 is the length of "worktree "; any field seen before the first such line has no entry and
      // is dropped.
      entries.push_back(ListedWorktree{std::string(field.substr(9)), false, std::nullopt});
    } else if (!entries.empty()) {
      if (field == "locked" || field.starts_with("locked ")) entries.back().locked = true;
      // 18 is the length of "branch refs/heads/"; an entry without this field keeps no branch,
      // which the caller treats as a changed branch.
      if (field.starts_with("branch refs/heads/")) entries.back().branch = std::string(field.substr(18));
    }
    if (nul == std::string_view::npos) break;
    pos = nul + 1;
  }
  return entries;
}

bool is_commit_id(std::string_view s) {
  // 40 to 64 hex digits admits full SHA-1 and SHA-256 ids; abbreviated ids and symbolic names are
  // refused.
  if (s.size() < 40 || s.size() > 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

Result<std::string> task_worktree_diff(const TaskWorktree& record) {
  if (record.status == "archived") return AppError("This task worktree is archived; its branch was retained");
  if (!record.worktree) return AppError("Worktree setup did not create a checkout");
  const fs::path& worktree = *record.worktree;

  std::error_code ec;
  fs::path canonical = fs::canonical(worktree, ec);
  if (ec) return AppError(ec.message()).context(fmt::format("could not resolve {}", display_path(worktree)));
  // Compared by components: a trailing separator in the record is the same
  // place, a link or a moved checkout is not.
  if (!paths_equal_by_components(canonical, worktree)) return AppError("Worktree location changed");
  struct stat st{};
  // lstat does not follow a final link, so S_ISLNK below sees a link standing at the recorded path
  // itself.
  if (::lstat(worktree.c_str(), &st) != 0) {
    return AppError::from_errno(errno, fmt::format("could not examine {}", display_path(worktree)));
  }
  if (S_ISLNK(st.st_mode)) return AppError("Worktree location changed");

  QH_TRY_ASSIGN(repo, locate_git(record.workspace));
  QH_TRY_ASSIGN(wt, locate_git(worktree));
  QH_TRY_ASSIGN(repo_common, git_common_dir(repo));
  QH_TRY_ASSIGN(wt_common, git_common_dir(wt));
  // Equal common directories tie the worktree to the workspace's repository; a checkout of another
  // repository at the same path has a different one.
  if (repo_common != wt_common) return AppError("Worktree repository identity changed");

  QH_TRY_ASSIGN(raw_list, run_git(repo.git, repo.root, {"worktree", "list", "--porcelain", "-z"}, kListSecs));
  QH_TRY_ASSIGN(list, check_command_output(std::move(raw_list)));
  // The listing must be valid UTF-8 before its paths are compared with the recorded one.
  if (!is_valid_utf8(list.out)) {
    return AppError("the listing holds invalid UTF-8").context("Worktree paths must be UTF-8");
  }
  std::optional<ListedWorktree> entry;
  for (auto& e : parse_worktree_list(list.out)) {
    if (paths_equal_by_components(fs::path(e.path), worktree)) {
      entry = std::move(e);
      break;
    }
  }
  if (!entry) return AppError("The checkout is no longer a worktree of its original repository");
  // A lock of any kind, no branch, or a different branch all refuse the report.
  if (entry->locked || !entry->branch || *entry->branch != record.branch) {
    return AppError("Worktree is locked or its branch changed");
  }
  // Hex digits only, so the value passed to git diff cannot begin with '-' or form a revision
  // expression.
  if (!is_commit_id(record.base_head)) return AppError("Recorded starting commit is invalid");

  // Status and diff run inside the worktree itself, not in the workspace checkout.
  QH_TRY_ASSIGN(checkout, locate_git(worktree));
  QH_TRY_ASSIGN(raw_status,
                run_git(checkout.git, checkout.root, {"status", "--short", "--untracked-files=all"}, kListSecs));
  QH_TRY_ASSIGN(status, check_command_output(std::move(raw_status)));
  // --no-ext-diff and --no-textconv keep configured external programs out of the diff, and "--"
  // ends the revisions. Diffing against base_head rather than HEAD also takes in commits made on
  // the branch.
  QH_TRY_ASSIGN(raw_diff, run_git(checkout.git, checkout.root,
                                  {"diff", "--no-ext-diff", "--no-textconv", "--no-color", record.base_head, "--"},
                                  kListSecs));
  QH_TRY_ASSIGN(diff, check_command_output(std::move(raw_diff)));

  return fmt::format(
      "Branch: {}\nStarting commit: {}\n\nCurrent checkout status:\n{}\n\nChanges since task preparation (including "
      "local commits and tracked working changes):\n{}\n\nUntracked file contents can be inspected from the project "
      "files. Commit, push and draft PR publication require their separate explicit actions.",
      record.branch, record.base_head, output_text_trimmed(status.out),
      output_text_trimmed(diff.out));
}

}  // namespace qh
