/*
 * Prepares children that run agent or git programs unattended: the quiet git environment first,
 * then the agent-session variables removed and the two automation markers set. It also runs git
 * under a stop flag with tight limits.
 */
#include "provider_driver/child_environment.h"

#include "core/text.h"
#include "process_group/git_command.h"
#include "redact/output_redaction.h"

namespace qh {

void scrub_agent_env(ChildCommand& command) {
  for (std::string_view name : kAgentScrubList) command.env_remove(std::string(name));
  command.env_set("QUILLHART_ACTIVE", "1");
  command.env_set("QUILLHART_AUTOMATION", "1");
}

ChildCommand command_scrub_agent_env(const std::filesystem::path& program, const std::filesystem::path& dir) {
  ChildCommand cmd = command_set_git_quiet_env(program, dir);
  scrub_agent_env(cmd);
  return cmd;
}

namespace {

// After the exit, how long a descendant may hold git's output open.
constexpr auto kGitCancellableExitGrace = std::chrono::milliseconds(300);

}  // namespace

Result<ChildRunResult> run_git_cancellable(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                           const std::atomic<bool>& stop) {
  auto git = find_git(GitFallback::PathOnly);
  if (!git.ok()) return AppError("Git is not installed");
  ChildLimits limits;
  limits.time_limit = kGitCancellableLimit;
  limits.stream_cap = kGitOutputCap;
  limits.exit_grace = kGitCancellableExitGrace;
  // Once git exits, a descendant still holding its output gets the short grace, then the whole
  // process group is killed.
  limits.kill_group_after_exit = true;
  limits.stop.cancel = &stop;
  auto run = run_git_command(*git, dir, args, limits, scrub_agent_env);
  if (!run.ok()) return std::move(run).error().context("Could not start the configured executable");
  // Any end but a normal exit, an overflowed stream included, gets this one message.
  if (run->end != ChildEnd::Exited) return AppError("Worktree preparation was cancelled or exceeded its time limit");
  if (run->exit_code() != 0) {
    // Standard error is redacted, then its control characters are escaped line by line, before it
    // enters the message.
    return AppError("Git could not prepare this run: " +
                    escape_control_chars_by_line(redact_output_env_secrets(run->err)));
  }
  return run;
}

}  // namespace qh
