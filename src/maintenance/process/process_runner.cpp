/*
 * Runs external programs for maintenance jobs on the shared child runner and reads how each run
 * ended. tool_limits builds the limits and run_tool_timed starts a prepared command under them.
 * tool_run_result maps the end of the run to a result, a Stopped error, a ToolTimedOut error or a
 * wrapped start failure. run_maintenance_check does the same for one policy command: it validates
 * the command, probes its version and runs it with secrets scrubbed. It then records the exit
 * code, both outputs, the duration and whether the output was complete.
 */
#include "maintenance/process/process_runner.h"

#include <fmt/format.h>

#include <filesystem>

#include <limits>

#include "core/text.h"
#include "maintenance/policy/policy_rules.h"
#include "process_group/bounded.h"
#include "process_group/child_command.h"
#include "process_group/child_env.h"
#include "process_group/child_run.h"
#include "process_group/command_env.h"

namespace qh {

namespace {

// After the child's exit, how long a stream may stay open (held by a
// descendant) before the group is killed.
constexpr auto kCaptureGrace = std::chrono::seconds(2);
constexpr uint64_t kVersionProbeSecs = 10;

uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A negative duration is clamped to 0, so the unsigned cast cannot wrap to a huge value.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The first line of the program's `--version` answer, else its file name.
std::string check_tool_version(const std::string& program, const std::filesystem::path& dir, const StopToken& stop) {
  ChildCommand probe(program);
  probe.arg("--version");
  // The probe is given an empty environment allow-list, unlike the main run, which keeps every
  // variable except the secret-looking ones.
  command_env_allowlist(probe, {});
  command_set_cwd_with_pwd(probe, dir);
  // The probe has its own 10 s limit but shares the job's stop token. Any failure, including a
  // stop, falls back to the file name rather than failing the check.
  auto run = run_tool_timed(probe, kVersionProbeSecs, stop);
  if (run.ok() && run->wait_status == 0 && is_valid_utf8(run->out)) {
    std::string_view first = run->out;
    first = first.substr(0, first.find('\n'));
    // Only the first line is kept, minus a trailing carriage return, so "tool 1.2\r\nbuild 7"
    // becomes "tool 1.2".
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    first = trim(first);
    if (!first.empty()) return std::string(first);
  }
  return tool_display_name(program);
}

// The stop that ended a run early, if a stop did.
std::optional<StopReason> stop_reason_of(ChildEnd end) {
  if (end == ChildEnd::Cancelled) return StopReason::Cancelled;
  if (end == ChildEnd::Deadline) return StopReason::Deadline;
  return std::nullopt;
}

}  // namespace

std::string tool_display_name(const std::string& program) {
  const std::filesystem::path name = std::filesystem::path(program).filename();
  // A path such as "/" or "bin/" has an empty file name, and "." or ".." names no program, so in
  // these cases the whole path is shown.
  if (name.empty() || name == "." || name == "..") return program;
  return name.string();
}

ChildLimits tool_limits(uint64_t limit_secs, const StopToken& stop) {
  // A bounded run that keeps reading past the cap and waits longer after the exit.
  ChildLimits limits = bounded_limits(limit_secs, kChildCaptureCap, stop);
  // With Drain, the runner keeps reading past the 4 MiB cap instead of stopping the child, so the
  // tool can run to its end and the result is only marked truncated.
  limits.on_cap = CapOverflow::Drain;
  limits.exit_grace = kCaptureGrace;
  return limits;
}

Result<ChildRunResult> tool_run_result(Result<ChildRunResult> run, const std::string& program, uint64_t limit_secs) {
  const std::string name = tool_display_name(program);
  if (!run.ok()) {
    return std::move(run).error().context("could not start the process").context(fmt::format("could not run {}", name));
  }
  // Stops are checked before the general case, so a cancel or deadline from the job's stop token
  // is reported as Stopped. Any other end that is not an exit is reported as this tool's time-out.
  if (auto stop = stop_reason_of(run->end)) return stopped_error(*stop);
  if (run->end != ChildEnd::Exited) {
    return AppError(fmt::format("{} did not finish within {}s", name, limit_secs))
        .with_payload(ToolTimedOut{name, limit_secs});
  }
  return run;
}

Result<ChildRunResult> run_tool_timed(ChildCommand& command, uint64_t limit_secs, const StopToken& stop) {
  return tool_run_result(run_child(command, tool_limits(limit_secs, stop)), command.program(), limit_secs);
}

Result<CheckRun> run_maintenance_check(const MaintenanceCommand& command, const std::filesystem::path& workspace,
                                       const StopToken& stop) {
  QH_TRY_STATUS(maintenance_command_validate(command));
  // A cwd of "." maps to the workspace itself; any other cwd is joined below it, and its shape is
  // left to the validation above.
  const std::filesystem::path dir = command.cwd == "." ? workspace : workspace / command.cwd;
  CheckRun check;
  // The probe runs first, in the same directory. Its time is not part of duration_ms, which
  // measures only the main run.
  check.tool_version = check_tool_version(command.program, dir, stop);
  ChildCommand main(command.program);
  main.args(command.args).current_dir(dir);
  sanitized_child_env(main, ChildEnvScrub::AllSecrets);
  auto run = run_child(main, tool_limits(command.timeout_seconds, stop));
  if (!run.ok()) {
    return std::move(run)
        .error()
        .context("could not start the process")
        .context(fmt::format("could not start {}", command.program));
  }
  if (auto reason = stop_reason_of(run->end)) return stopped_error(*reason);
  if (run->end != ChildEnd::Exited) {
    return AppError(fmt::format("{} exceeded {}s", command.id, command.timeout_seconds))
        .with_payload(CommandTimedOut{command.id, command.timeout_seconds});
  }
  auto exit_code = run->exit_code();
  // A child ended by a signal has no exit code, so the check is an error rather than a result.
  if (!exit_code) return AppError("the check exited without a status");
  check.exit_code = *exit_code;
  check.stdout_text = utf8_lossy(run->out);
  check.stderr_text = utf8_lossy(run->err);
  check.duration_ms = whole_ms(run->elapsed);
  // Unlike the gh and git runners, a check's output past 4 MiB is kept and used, and
  // output_complete records that it was cut.
  check.output_complete = !run->truncated();
  return check;
}

}  // namespace qh
