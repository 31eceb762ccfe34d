/*
 * Runs child commands under a time limit and an output cap and turns the way each run ended into
 * errors. bounded_limits builds the limits all three runners share: stop on overflow, with a
 * half-second exit grace. run_bounded_command either runs a started child or builds and spawns one
 * from argv in a new session. run_workspace_command puts the command in its own process group and
 * maps every end to a workspace message.
 */
#include "process_group/bounded.h"

#include <fmt/format.h>

#include <chrono>

#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/command_env.h"
#include "process_group/child_run.h"

namespace qh {

namespace {

constexpr auto kBoundedExitGrace = std::chrono::milliseconds(500);

AppError overflow_error(uint64_t cap) {
  // The cap is in bytes and is shown in whole KiB, rounded down. For example, 1048576 gives
  // "1024KiB".
  return AppError(fmt::format("Command output exceeded {}KiB; narrow the request", cap / 1024));
}

// A workspace run's result: every end but an exit, a held pipe and a start
// failure is an error; a non-zero exit is not.
Result<ChildRunResult> workspace_command_result(Result<ChildRunResult> run, uint64_t timeout_secs, uint64_t cap) {
  // A start failure keeps its cause, with this message as context.
  if (!run.ok()) return std::move(run).error().context("Could not start workspace command");
  switch (run->end) {
    case ChildEnd::OutputCap: return overflow_error(cap);
    case ChildEnd::TimedOut:
      return AppError(fmt::format(
          "Workspace command timed out after {} seconds. Refresh to inspect its resulting state", timeout_secs));
    case ChildEnd::Cancelled:
    case ChildEnd::HookStopped: return AppError("Workspace command was cancelled");
    case ChildEnd::Deadline: return AppError("Workspace command ran past its deadline");
    case ChildEnd::Exited: break;
  }
  // Checked only after a normal exit, because every other end has already returned.
  if (run->pipes_held_open) {
    return AppError("Command exited but a child process kept its output open; refresh before retrying");
  }
  // A non-zero exit status is returned as success. The caller reads it from the result.
  return run;
}

}  // namespace

Result<ChildRunResult> run_bounded_command(ChildProcess& child, uint64_t timeout_secs, uint64_t cap) {
  // Without both pipes the output cannot be bounded. The child's group is killed and reaped so
  // that nothing is left running, and the message names the missing pipe.
  if (!child.has_stdout() || !child.has_stderr()) {
    const char* what = child.has_stdout() ? "Missing command error pipe" : "Missing command output pipe";
    child_kill_group_and_reap(child);
    return AppError(what);
  }
  auto run = run_started_child(child, bounded_limits(timeout_secs, cap, StopToken{}));
  if (!run.ok()) {
    // Matched on the message text. Every other error is passed on unchanged.
    if (run.error().message() == "Could not configure output capture") {
      return AppError("Could not configure bounded command output");
    }
    return std::move(run).error();
  }
  // Without a stop token the run ends only by the exit, the cap or the time.
  if (run->end == ChildEnd::OutputCap) return overflow_error(cap);
  return run;
}

Result<ChildRunResult> run_bounded_command(const std::vector<std::string>& argv, uint64_t timeout_secs,
                                           const std::optional<std::vector<std::string>>& allowlist) {
  // Guards the argv[0] reads below.
  if (argv.empty()) return AppError("cannot run an empty command");
  ChildCommand cmd(argv[0]);
  if (allowlist) command_env_allowlist(cmd, *allowlist);
  std::error_code ec;
  // When the current directory cannot be read, the child is started without one being set for it.
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) command_set_cwd_with_pwd(cmd, cwd);
  cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).grouping(ProcessGrouping::NewSession);

  auto spawned = cmd.spawn();
  if (!spawned.ok()) return std::move(spawned).error().context(fmt::format("could not launch {}", argv[0]));
  ChildProcess child = std::move(spawned).value();

  QH_TRY_ASSIGN(run, run_bounded_command(child, timeout_secs, kBoundedCommandOutputCap));
  // Every end other than an exit that is left after the cap check is reported as a timeout.
  if (run.end != ChildEnd::Exited) return AppError(fmt::format("{} timed out after {}s", argv[0], timeout_secs));
  return run;
}

ChildLimits bounded_limits(uint64_t timeout_secs, uint64_t cap, const StopToken& stop) {
  ChildLimits limits;
  limits.time_limit = child_limit_secs(timeout_secs);
  limits.stream_cap = cap;
  limits.on_cap = CapOverflow::Stop;
  limits.exit_grace = kBoundedExitGrace;
  limits.stop = stop;
  return limits;
}

Result<ChildRunResult> run_workspace_command(ChildCommand& command, uint64_t timeout_secs, uint64_t cap,
                                             const StopToken& stop) {
  // Its own group, so a runaway child and everything it started go together.
  command.grouping(ProcessGrouping::NewProcessGroup);
  // A failed start reaches workspace_command_result too, which adds the workspace context.
  return workspace_command_result(run_child(command, bounded_limits(timeout_secs, cap, stop)), timeout_secs, cap);
}

}  // namespace qh
