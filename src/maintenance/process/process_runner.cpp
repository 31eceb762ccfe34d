#include "maintenance/process/process_runner.h"

#include <fmt/format.h>

#include <filesystem>

#include <sys/wait.h>

#include <limits>

#include "core/text.h"
#include "maintenance/policy/policy_rules.h"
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
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The first line of the program's `--version` answer, else its file name.
std::string check_tool_version(const std::string& program, const std::filesystem::path& dir, const StopToken& stop) {
  ChildCommand probe(program);
  probe.arg("--version");
  command_env_allowlist(probe, {});
  command_set_cwd_with_pwd(probe, dir);
  auto run = run_tool_timed(probe, kVersionProbeSecs, stop);
  if (run.ok() && run->wait_status == 0 && is_valid_utf8(run->stdout_bytes)) {
    std::string_view first = run->stdout_bytes;
    first = first.substr(0, first.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    first = trim(first);
    if (!first.empty()) return std::string(first);
  }
  return tool_display_name(program);
}

}  // namespace

std::string tool_display_name(const std::string& program) {
  const std::filesystem::path name = std::filesystem::path(program).filename();
  if (name.empty() || name == "." || name == "..") return program;
  return name.string();
}

ChildLimits tool_limits(uint64_t limit_secs, const StopToken& stop) {
  ChildLimits limits;
  limits.time_limit = child_limit_secs(limit_secs);
  limits.stream_cap = kChildCaptureCap;
  limits.on_cap = CapOverflow::Drain;
  limits.exit_grace = kCaptureGrace;
  limits.stop = stop;
  return limits;
}

Result<ChildRun> child_run_of(Result<ChildRunResult> run) {
  if (!run.ok()) return std::move(run).error().context("could not start the process");
  switch (run->end) {
    case ChildEnd::Exited: {
      ChildExited exited;
      exited.wait_status = run->wait_status.value_or(0);
      exited.stdout_bytes = std::move(run->out);
      exited.stderr_bytes = std::move(run->err);
      exited.elapsed = run->elapsed;
      exited.truncated = run->truncated();
      return ChildRun(std::move(exited));
    }
    case ChildEnd::Cancelled: return ChildRun(ChildStopped{StopReason::Cancelled});
    case ChildEnd::Deadline: return ChildRun(ChildStopped{StopReason::Deadline});
    default: return ChildRun(ChildTimedOut{});
  }
}

Result<ChildRun> run_child_captured(ChildCommand& command, uint64_t limit_secs, const StopToken& stop) {
  return child_run_of(run_child(command, tool_limits(limit_secs, stop)));
}

Result<ToolOutput> tool_output_of(Result<ChildRun> run, const std::string& program, uint64_t limit_secs) {
  const std::string name = tool_display_name(program);
  if (!run.ok()) return std::move(run).error().context(fmt::format("could not run {}", name));
  if (std::holds_alternative<ChildTimedOut>(*run)) {
    return AppError(fmt::format("{} did not finish within {}s", name, limit_secs))
        .with_payload(ToolTimedOut{name, limit_secs});
  }
  if (const auto* stopped = std::get_if<ChildStopped>(&*run)) return stopped_error(stopped->reason);
  auto& exited = std::get<ChildExited>(*run);
  return ToolOutput{std::move(exited.stdout_bytes), std::move(exited.stderr_bytes), exited.wait_status,
                    exited.truncated};
}

Result<ToolOutput> run_tool_timed(ChildCommand& command, uint64_t limit_secs, const StopToken& stop) {
  return tool_output_of(run_child_captured(command, limit_secs, stop), command.program(), limit_secs);
}

Result<CheckRun> run_maintenance_check(const MaintenanceCommand& command, const std::filesystem::path& workspace,
                                       const StopToken& stop) {
  QH_TRY_STATUS(maintenance_command_validate(command));
  const std::filesystem::path dir = command.cwd == "." ? workspace : workspace / command.cwd;
  CheckRun check;
  check.tool_version = check_tool_version(command.program, dir, stop);
  ChildCommand main(command.program);
  main.args(command.args).current_dir(dir);
  sanitized_child_env(main, ChildEnvScrub::AllSecrets);
  auto run = run_child_captured(main, command.timeout_seconds, stop);
  if (!run.ok()) return std::move(run).error().context(fmt::format("could not start {}", command.program));
  if (std::holds_alternative<ChildTimedOut>(*run)) {
    return AppError(fmt::format("{} exceeded {}s", command.id, command.timeout_seconds))
        .with_payload(CommandTimedOut{command.id, command.timeout_seconds});
  }
  if (const auto* stopped = std::get_if<ChildStopped>(&*run)) return stopped_error(stopped->reason);
  auto& exited = std::get<ChildExited>(*run);
  if (!WIFEXITED(exited.wait_status)) return AppError("the check exited without a status");
  check.exit_code = WEXITSTATUS(exited.wait_status);
  check.stdout_text = utf8_lossy(exited.stdout_bytes);
  check.stderr_text = utf8_lossy(exited.stderr_bytes);
  check.duration_ms = whole_ms(exited.elapsed);
  check.output_complete = !exited.truncated;
  return check;
}

}  // namespace qh
