/*
 * Runs git through the shared child-process capture, with the agent environment scrubbed, fixed
 * safety options ahead of the caller's arguments, and a stop flag. Every abnormal end becomes a
 * user-facing error.
 */
#include "conversations/git_cancellable.h"

#include "redact/output_redaction.h"
#include "process_group/capture.h"
#include "process_group/git_command.h"
#include "process_group/resolve_executable.h"
#include "provider_driver/child_environment.h"

namespace qh {

Result<CapturedOutput> run_git_cancellable(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                           const std::atomic<bool>& stop) {
  auto git = resolve_executable("git", {});
  if (!git) return AppError("Git is not installed");
  ChildCommand command = command_scrub_agent_env(git->path, dir);
  for (std::string_view option : kGitSafetyOptions) command.arg(std::string(option));
  command.args(args);
  QH_TRY_ASSIGN(run, spawn_and_capture(command, CaptureLimits{kGitCancellableLimit}, stop));
  // Any end other than a normal exit is reported as cancellation or timeout, and no output is
  // kept.
  if (run.stop != CaptureStop::Exited) {
    return AppError("Worktree preparation was cancelled or exceeded its time limit");
  }
  if (captured_exit_code(run) != 0) {
    // Standard error is redacted of environment secrets before it reaches the message.
    return AppError("Git could not prepare this run: " + redact_output_env_secrets(run.err));
  }
  CapturedOutput out;
  out.stdout_bytes = std::move(run.out);
  out.stderr_bytes = std::move(run.err);
  out.exit_code = 0;
  return out;
}

}  // namespace qh
