#include "maintenance/process/process_runner.h"

#include <fmt/format.h>

#include <filesystem>

#include "process_group/child_command.h"
#include "process_group/child_run.h"

namespace qh {

namespace {

// After the child's exit, how long a stream may stay open (held by a
// descendant) before the group is killed.
constexpr auto kCaptureGrace = std::chrono::seconds(2);

}  // namespace

std::string tool_display_name(const std::string& program) {
  const std::filesystem::path name = std::filesystem::path(program).filename();
  if (name.empty() || name == "." || name == "..") return program;
  return name.string();
}

ChildLimits tool_limits(uint64_t limit_secs, const StopSignal& stop) {
  ChildLimits limits;
  limits.time_limit = child_limit_secs(limit_secs);
  limits.stream_cap = kChildCaptureCap;
  limits.on_cap = CapOverflow::Drain;
  limits.exit_grace = kCaptureGrace;
  limits.stop = stop.token();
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

Result<ChildRun> run_child_captured(ChildCommand& command, uint64_t limit_secs, const StopSignal& stop) {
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
  return ToolOutput{std::move(exited.stdout_bytes), std::move(exited.stderr_bytes), exited.wait_status};
}

Result<ToolOutput> run_tool_timed(ChildCommand& command, uint64_t limit_secs, const StopSignal& stop) {
  return tool_output_of(run_child_captured(command, limit_secs, stop), command.program(), limit_secs);
}

}  // namespace qh
