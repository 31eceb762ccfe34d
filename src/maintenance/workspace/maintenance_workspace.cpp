#include "maintenance/workspace/maintenance_workspace.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/files.h"
#include "core/hash.h"
#include "core/random.h"
#include "core/text.h"
#include "logging/logging.h"
#include "process_group/child_command.h"
#include "process_group/child_env.h"
#include "process_group/git_command.h"
#include "process_group/git_env.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kGitLimitSecs = 120;

// The first line of a git answer, white space trimmed, when it is valid
// UTF-8.
std::optional<std::string> git_answer(const fs::path& checkout, const std::vector<std::string>& args) {
  auto run = maintenance_git_run(checkout, args);
  if (!run.ok()) {
    log_record(LogLevel::Debug,
               fmt::format("checkout test in {}: {}", display_path(checkout), run.error().to_string()));
    return std::nullopt;
  }
  if (!is_valid_utf8(run->stdout_bytes)) return std::nullopt;
  return std::string(trim(run->stdout_bytes));
}

}  // namespace

fs::path maintenance_workspace_lock_dir(const fs::path& data_home) { return data_home / "maintenance-work" / "locks"; }

Result<std::optional<LockFile>> maintenance_workspace_lock(const fs::path& data_home, const fs::path& workspace) {
  const fs::path dir = maintenance_workspace_lock_dir(data_home);
  QH_TRY_STATUS(create_private_dirs(dir));
  std::error_code ec;
  fs::path resolved = fs::canonical(workspace, ec);
  if (ec) resolved = workspace;
  const std::string name = sha256_hex(resolved.native()).substr(0, 24) + ".lock";
  LockFileMessages messages{"Workspace lock must be a regular file", "the workspace is in use"};
  return try_lock_file_if_free(dir / name, messages).context("open the workspace lock");
}

Status job_deadline_passed(const StopSignal& stop) {
  if (auto reason = stop_signal_reason(stop)) return stopped_error(*reason);
  return ok_status();
}

std::string maintenance_worker_id_new() {
  std::string simple;
  for (char c : uuid_v4()) {
    if (c != '-') simple.push_back(c);
  }
  return fmt::format("maint-{}-{}", ::getpid(), simple.substr(0, 12));
}

bool maintenance_checkout_on_branch(const fs::path& checkout, std::string_view branch, std::string_view commit) {
  // Both questions are always asked.
  const auto head_ref = git_answer(checkout, {"symbolic-ref", "--quiet", "HEAD"});
  const auto head = git_answer(checkout, {"rev-parse", "HEAD"});
  return head_ref && head && *head_ref == "refs/heads/" + std::string(branch) && *head == commit;
}

Result<ToolOutput> maintenance_git_run(const fs::path& dir, const std::vector<std::string>& args,
                                       GitPathspecs pathspecs) {
  QH_TRY_ASSIGN(git, find_git());
  // No git call of a job reaches a remote, and the workspace's .git may hold
  // what a provider planted there: the GitHub tokens stay out too.
  auto run = child_run_of(run_git_command(
      git, dir, args, tool_limits(kGitLimitSecs, StopSignal::never()),
      [](ChildCommand& cmd) { sanitized_child_env(cmd, ChildEnvScrub::GithubTokens); }, pathspecs));
  QH_TRY_ASSIGN(output, tool_output_of(std::move(run), git.string(), kGitLimitSecs));
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  if (output.wait_status != 0) {
    return AppError(fmt::format("git {} failed: {}", joined, utf8_lossy(output.stderr_bytes)));
  }
  if (output.truncated) return AppError(fmt::format("git {} printed more than 4 MiB", joined));
  return output;
}

}  // namespace qh
