/*
 * Keeps each workspace's lock and a saved copy of its git configuration side by side under the
 * data home, both named by a hash of the workspace's resolved path, and runs git in job
 * workspaces. Saving and comparing both find the configuration of git's common directory through
 * the same git runner, so a copy saved earlier can later be checked byte for byte against the live
 * file. The remaining functions are small helpers: the stop test, the worker id, and a
 * branch-and-commit check that reads every git failure as false.
 */
#include "maintenance/workspace/maintenance_workspace.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/files.h"
#include "core/hash.h"
#include "core/random.h"
#include "core/text.h"
#include "logging/log_macros.h"
#include "logging/logging.h"
#include "process_group/child_command.h"
#include "process_group/child_env.h"
#include "process_group/git_command.h"
#include "process_group/git_env.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// The limit for each git call, passed both to tool_limits and to tool_run_result.
constexpr uint64_t kGitLimitSecs = 120;
// A git configuration file is small; a larger one is not read.
constexpr size_t kGitConfigMaxBytes = 4u << 20;

// The lock's file name without its ".lock".
std::string workspace_lock_stem(const fs::path& workspace) {
  // canonical resolves links, so a link and its target hash alike; when it fails, for example on a
  // missing path, the path as given is hashed instead.
  std::error_code ec;
  fs::path resolved = fs::canonical(workspace, ec);
  if (ec) resolved = workspace;
  // Only the first 24 hex digits (96 bits) of the SHA-256 are kept as the stem.
  return sha256_hex(resolved.native()).substr(0, 24);
}

// The configuration file of the workspace's common git directory.
Result<fs::path> workspace_git_config_path(const fs::path& workspace) {
  // --git-common-dir names the directory shared by every worktree, so a linked worktree resolves
  // to the main repository's config file.
  QH_TRY_ASSIGN(run, maintenance_git_run(workspace, {"rev-parse", "--git-common-dir"}));
  if (!is_valid_utf8(run.out)) return AppError("git rev-parse printed text that is not UTF-8");
  const fs::path dir(std::string(trim(run.out)));
  // git may print a relative directory such as ".git", which is joined to the workspace, giving
  // <workspace>/.git/config.
  return (dir.is_absolute() ? dir : workspace / dir) / "config";
}

// The file's bytes; nothing when it does not exist.
Result<std::optional<std::string>> workspace_config_bytes(const fs::path& path) {
  // A missing file is not an error here; the save refuses it, while the comparison reads it as
  // changed.
  if (!path_exists_no_follow(path)) return std::optional<std::string>();
  QH_TRY_ASSIGN(bytes, read_file_limited(path, kGitConfigMaxBytes));
  return std::optional<std::string>(std::move(bytes));
}

// The first line of a git answer, white space trimmed, when it is valid
// UTF-8.
std::optional<std::string> git_answer(const fs::path& checkout, const std::vector<std::string>& args) {
  auto run = maintenance_git_run(checkout, args);
  // Failures are only logged at debug level and become nothing.
  if (!run.ok()) {
    log_record(LogLevel::Debug,
               fmt::format("checkout test in {}: {}", display_path(checkout), run.error().to_string()));
    return std::nullopt;
  }
  // Output that is not UTF-8 also becomes nothing rather than an error.
  if (!is_valid_utf8(run->out)) return std::nullopt;
  return std::string(trim(run->out));
}

}  // namespace

fs::path maintenance_workspace_lock_dir(const fs::path& data_home) { return data_home / "maintenance-work" / "locks"; }

Result<std::optional<LockFile>> maintenance_workspace_lock(const fs::path& data_home, const fs::path& workspace) {
  const fs::path dir = maintenance_workspace_lock_dir(data_home);
  QH_TRY_STATUS(create_private_dirs(dir));
  const std::string name = workspace_lock_stem(workspace) + ".lock";
  LockFileMessages messages{"Workspace lock must be a regular file", "the workspace is in use"};
  // Returns nothing rather than waiting when another holder has the lock; other failures get this
  // context.
  return try_lock_file_if_free(dir / name, messages).context("open the workspace lock");
}

fs::path maintenance_workspace_config_copy(const fs::path& data_home, const fs::path& workspace) {
  // Sits in the lock directory and shares the lock's stem, so both follow the same resolved path.
  return maintenance_workspace_lock_dir(data_home) / (workspace_lock_stem(workspace) + ".git-config");
}

Status maintenance_workspace_save_git_config(const fs::path& data_home, const fs::path& workspace,
                                             bool only_if_missing) {
  const fs::path copy = maintenance_workspace_config_copy(data_home, workspace);
  // With only_if_missing, an existing copy is kept even when the workspace's configuration has
  // changed since.
  if (only_if_missing && path_exists_no_follow(copy)) return ok_status();
  QH_TRY_STATUS(create_private_dirs(copy.parent_path()));
  QH_TRY_ASSIGN(config, workspace_git_config_path(workspace));
  QH_TRY_ASSIGN(bytes, workspace_config_bytes(config));
  // A workspace without a config file is an error here, unlike in the comparison.
  if (!bytes) return AppError(fmt::format("the workspace has no git configuration at {}", display_path(config)));
  AtomicWriteOptions options = AtomicWriteOptions::named("git configuration copy");
  options.durable = true;
  return write_file_atomically(copy, *bytes, options);
}

Result<bool> maintenance_workspace_git_config_unchanged(const fs::path& data_home, const fs::path& workspace) {
  QH_TRY_ASSIGN(saved, workspace_config_bytes(maintenance_workspace_config_copy(data_home, workspace)));
  QH_TRY_ASSIGN(config, workspace_git_config_path(workspace));
  QH_TRY_ASSIGN(now, workspace_config_bytes(config));
  // Both files missing also gives false, although the two would be equally absent.
  if (!saved || !now) {
    QH_LOG_DEBUG("git configuration of {} or its saved copy is missing", display_path(workspace));
    return false;
  }
  return *saved == *now;
}

Status job_deadline_passed(const StopToken& stop) {
  // stop_signal_reason checks the cancel flag first, so cancellation wins when both apply.
  if (auto reason = stop_signal_reason(stop)) return stopped_error(*reason);
  return ok_status();
}

std::string maintenance_worker_id_new() {
  std::string simple;
  // The UUID's dashes are dropped and the first 12 characters kept, giving for example
  // maint-4312-1a2b3c4d5e6f.
  for (char c : uuid_v4()) {
    if (c != '-') simple.push_back(c);
  }
  return fmt::format("maint-{}-{}", ::getpid(), simple.substr(0, 12));
}

bool maintenance_checkout_on_branch(const fs::path& checkout, std::string_view branch, std::string_view commit) {
  // Both questions are always asked.
  const auto head_ref = git_answer(checkout, {"symbolic-ref", "--quiet", "HEAD"});
  const auto head = git_answer(checkout, {"rev-parse", "HEAD"});
  // symbolic-ref --quiet fails on a detached HEAD, so head_ref is nothing and the result is false;
  // the commit is compared exactly, so an abbreviated hash never matches.
  return head_ref && head && *head_ref == "refs/heads/" + std::string(branch) && *head == commit;
}

Result<ChildRunResult> maintenance_git_run(const fs::path& dir, const std::vector<std::string>& args,
                                           GitPathspecs pathspecs) {
  QH_TRY_ASSIGN(git, find_git());
  // No git call of a job reaches a remote, and the workspace's .git may hold
  // what a provider planted there: the GitHub tokens stay out too.
  auto run = run_git_command(
      git, dir, args, tool_limits(kGitLimitSecs, StopToken{}),
      [](ChildCommand& cmd) { sanitized_child_env(cmd, ChildEnvScrub::GithubTokens); }, pathspecs);
  QH_TRY_ASSIGN(output, tool_run_result(std::move(run), git.string(), kGitLimitSecs));
  std::string joined;
  // The arguments joined by spaces for the messages, for example {"rev-parse", "HEAD"} becomes
  // "rev-parse HEAD".
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  if (output.wait_status != 0) {
    return AppError(fmt::format("git {} failed: {}", joined, escape_control_chars_by_line(utf8_lossy(output.err))));
  }
  // Checked after the status, so a failing call reports its status error even when its output was
  // cut.
  if (output.truncated()) return AppError(fmt::format("git {} printed more than 4 MiB", joined));
  return output;
}

}  // namespace qh
