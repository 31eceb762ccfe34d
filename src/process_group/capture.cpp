/*
 * Runs a started child through run_started_child and reshapes the result for capture callers.
 * CaptureLimits become ChildLimits that stop at a stream's cap, allow a 300 ms drain after the
 * exit and kill the group at every end. A caller's hook and a throttled running-total check share
 * the one progress callback. spawn_and_capture sets the streams and grouping before spawning and
 * handing over, and captured_exit_code reads the outcome.
 */
#include "process_group/capture.h"

#include <sys/wait.h>

#include <fmt/format.h>

#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/child_run.h"

namespace qh {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSizeCheckEvery = std::chrono::milliseconds(400);
constexpr auto kCaptureExitGrace = std::chrono::milliseconds(300);

// Both time-based ends fall through to TimedOut. A hook that returns true is reported as
// Cancelled, the same as the cancel flag.
CaptureStop stop_of(ChildEnd end) {
  switch (end) {
    case ChildEnd::Exited: return CaptureStop::Exited;
    case ChildEnd::OutputCap: return CaptureStop::OutputLimit;
    case ChildEnd::Cancelled:
    case ChildEnd::HookStopped: return CaptureStop::Cancelled;
    case ChildEnd::TimedOut:
    case ChildEnd::Deadline: break;
  }
  return CaptureStop::TimedOut;
}

}  // namespace

Result<CapturedStreams> capture_child_output(ChildProcess& child, const std::atomic<bool>& cancel,
                                             const CaptureLimits& limits) {
  return capture_child_output(child, cancel, limits, CaptureProgressHook());
}

Result<CapturedStreams> capture_child_output(ChildProcess& child, const std::atomic<bool>& cancel,
                                             const CaptureLimits& limits, const CaptureProgressHook& progress) {
  ChildLimits run_limits;
  run_limits.time_limit = limits.time_limit;
  run_limits.stream_cap = limits.stream_cap;
  run_limits.on_cap = CapOverflow::Stop;
  run_limits.exit_grace = kCaptureExitGrace;
  // Whatever happened, nothing the child started outlives the run.
  run_limits.kill_group_after_exit = true;
  run_limits.stop.cancel = &cancel;
  if (progress || limits.running_total_limit) {
    auto last_size_check = Clock::now();
    // The check time is captured by value in a mutable lambda, so each pass sees the last check.
    // With a limit of 1000 bytes and passes at 150 and 420 ms, only the 420 ms pass compares the
    // sizes. limits and progress are captured by reference and outlive the run, which ends inside
    // this call.
    run_limits.progress = [&, last_size_check](const ChildProgress& view) mutable -> Result<bool> {
      const auto now = Clock::now();
      if (limits.running_total_limit && now - last_size_check >= kSizeCheckEvery) {
        last_size_check = now;
        if (view.out.size() + view.err.size() > *limits.running_total_limit) {
          return AppError(fmt::format("Captured output exceeded {} bytes", *limits.running_total_limit));
        }
      }
      if (!progress) return false;
      return progress(CaptureView{view.out, view.err, view.pid});
    };
  }
  QH_TRY_ASSIGN(run, run_started_child(child, run_limits));
  CapturedStreams r;
  r.out = std::move(run.out);
  r.err = std::move(run.err);
  r.stop = stop_of(run.end);
  // A run the loop stopped has no status of its own: the kill made it.
  r.status = run.wait_status;
  return r;
}

Result<CapturedStreams> spawn_and_capture(ChildCommand& command, const CaptureLimits& limits,
                                          const std::atomic<bool>& cancel, const CaptureProgressHook& progress) {
  // These modes and the new group override whatever the caller set, even a new session.
  // capture_child_output fails with a missing-pipe error unless both outputs are pipes.
  command.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  command.grouping(ProcessGrouping::NewProcessGroup);
  auto spawned = command.spawn();
  if (!spawned.ok()) return std::move(spawned).error().context("Could not start the configured executable");
  ChildProcess child = std::move(spawned).value();
  return capture_child_output(child, cancel, limits, progress);
}

std::optional<int> captured_exit_code(const CapturedStreams& run) {
  // Only an Exited end carries a recorded status. A status of 0x0100 gives 1, while a child ended
  // by a signal yields nothing because WIFEXITED is false.
  if (run.stop != CaptureStop::Exited || !run.status || !WIFEXITED(*run.status)) return std::nullopt;
  return WEXITSTATUS(*run.status);
}

}  // namespace qh
