#pragma once
// Small building blocks of a maintenance run: the exclusive lock on a
// workspace shared by every process of the user, the job's stop test, the
// worker id that claims carry, whether a checkout sits on a branch at a
// commit, and the runner of git in job workspaces.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/process/process_runner.h"
#include "maintenance/process/stop_signal.h"
#include "base/result.h"
#include "process_group/git_command.h"
#include "store/lock_file.h"

namespace qh {

// `maintenance-work/locks` under the data home.
std::filesystem::path maintenance_workspace_lock_dir(const std::filesystem::path& data_home);

// Takes the workspace's lock without waiting: nothing when another holder
// has it. The lock file is named after the SHA-256 of the workspace's
// canonical path (the path as given when it cannot be resolved), so a link
// and its target share it. Errors: the lock directory that cannot be made,
// or "open the workspace lock" with the system error.
Result<std::optional<LockFile>> maintenance_workspace_lock(const std::filesystem::path& data_home,
                                                           const std::filesystem::path& workspace);

// The copy of the workspace's git configuration kept outside it, beside its
// lock: the lock's file name with ".git-config" for ".lock".
std::filesystem::path maintenance_workspace_config_copy(const std::filesystem::path& data_home,
                                                        const std::filesystem::path& workspace);
// Saves the workspace's git configuration file (of its common git
// directory) as that copy, replacing an earlier one. `only_if_missing` keeps
// an existing copy.
Status maintenance_workspace_save_git_config(const std::filesystem::path& data_home,
                                             const std::filesystem::path& workspace, bool only_if_missing = false);
// The refusal when it is not: nothing goes out with the GitHub token.
inline constexpr std::string_view kWorkspaceGitConfigChanged =
    "the workspace's git configuration changed after quillhart saved it; nothing was sent with the GitHub token";
// Whether the workspace's git configuration is byte for byte the saved copy;
// a missing copy or file counts as changed.
Result<bool> maintenance_workspace_git_config_unchanged(const std::filesystem::path& data_home,
                                                        const std::filesystem::path& workspace);

// Nothing while the job may go on; else the Stopped error (cancelled wins
// over the deadline).
Status job_deadline_passed(const StopToken& stop);

// "maint-{pid}-{12 hex digits of a random UUID}".
std::string maintenance_worker_id_new();

// True only when the checkout's HEAD is refs/heads/<branch> and its commit
// is exactly `commit`; every failure reads as false.
bool maintenance_checkout_on_branch(const std::filesystem::path& checkout, std::string_view branch,
                                    std::string_view commit);

// Runs git through the git runner (its safety options and quiet
// environment, the program's own secrets and the GitHub tokens removed)
// with the arguments in `dir`, within 120 seconds. A status other than 0
// fails with "git {args} failed: {standard error}" (its lines as
// escape_control_chars_by_line shows them); an answer over 4 MiB on either
// stream, which would be used cut, with "git {args} printed more than
// 4 MiB". Paths are literal unless the call needs git's own pathspec magic
// (`:(exclude)...`).
Result<ChildRunResult> maintenance_git_run(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                           GitPathspecs pathspecs = GitPathspecs::Literal);

}  // namespace qh
