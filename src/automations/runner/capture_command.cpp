/*
 * Prepares a child command for bounded capture and reads the result. spawn_and_capture forces the
 * stdio and process-group settings, spawns, and hands the child to capture_child_output;
 * captured_exit_code and capture_stop_name then interpret the returned streams.
 */
#include "automations/runner/capture_command.h"

#include <sys/wait.h>

#include "process_group/child_command.h"
#include "process_group/child_process.h"

namespace qh {

Result<CapturedStreams> spawn_and_capture(ChildCommand& command, std::chrono::seconds limit,
                                          const std::atomic<bool>& cancel, const CaptureProgressHook& progress) {
  // These settings replace whatever the caller set for standard input, outputs and grouping.
  command.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  command.grouping(ProcessGrouping::NewProcessGroup);
  auto spawned = command.spawn();
  if (!spawned.ok()) return std::move(spawned).error().context("Could not start the configured executable");
  ChildProcess child = std::move(spawned).value();
  CaptureLimits limits;
  // Only the time limit is set; the other CaptureLimits fields keep their defaults.
  limits.time_limit = limit;
  return capture_child_output(child, cancel, limits, progress);
}

std::optional<int> captured_exit_code(const CapturedStreams& run) {
  // All three must hold: the capture saw the child exit, a wait status exists, and the child
  // exited rather than being signalled.
  if (run.stop != CaptureStop::Exited || !run.status || !WIFEXITED(*run.status)) return std::nullopt;
  return WEXITSTATUS(*run.status);
}

std::optional<std::string_view> capture_stop_name(CaptureStop stop) {
  switch (stop) {
    case CaptureStop::TimedOut: return "timedOut";
    case CaptureStop::OutputLimit: return "outputLimit";
    case CaptureStop::Cancelled: return "cancelled";
    case CaptureStop::Exited: break;
  }
  return std::nullopt;
}

}  // namespace qh
