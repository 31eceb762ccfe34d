#pragma once
// The capture loop of the bounded runners that poll an agent program's
// output from one thread: capped non-blocking reads of both streams, a time
// limit, a cancel flag, a short drain after the exit, and a kill of the whole
// process group at the end whatever happened.

#include <atomic>
#include <chrono>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

class ChildProcess;

// Each stream's buffer stops growing here.
inline constexpr size_t kCaptureStreamCap = 2 * 1024 * 1024;

struct CaptureLimits {
  std::chrono::steady_clock::duration time_limit{};
  size_t stream_cap = kCaptureStreamCap;
  // Checked every 400 ms: both buffers together above this end the run with
  // an error. Nothing: no such check.
  std::optional<size_t> running_total_limit;
};

// A time limit and the default stream cap.
inline CaptureLimits capture_limits_within(std::chrono::steady_clock::duration time_limit) {
  CaptureLimits limits;
  limits.time_limit = time_limit;
  return limits;
}

// Why the loop ended.
enum class CaptureStop { Exited, TimedOut, OutputLimit, Cancelled };

struct CapturedStreams {
  std::string out;
  std::string err;
  CaptureStop stop = CaptureStop::Exited;
  std::optional<int> status;  // the raw wait status of a child that exited by itself
};

// What a progress hook sees after each round of reads: everything captured
// so far and the child's process id.
struct CaptureView {
  std::string_view out;
  std::string_view err;
  pid_t pid = -1;
};
// Called once per pass, after both streams were read and before the cancel,
// time and overflow checks: the caller's own supervision steps in the one
// loop. True stops the capture as Cancelled; an error ends it with that error.
using CaptureProgressHook = std::function<Result<bool>(const CaptureView&)>;

// Takes both output pipes out of a child that leads its own process group and
// reads them until the child has exited and both reached end of file (or 300
// ms after the exit), the time limit passes, a stream exceeds its cap or the
// cancel flag is set (read once per pass). Always ends with
// child_kill_group_and_reap. Errors: "Missing stdout pipe", "Missing stderr
// pipe", "Could not configure output capture", the system error of a read or
// of the exit poll, and "Captured output exceeded {} bytes" for the running
// total check.
Result<CapturedStreams> capture_child_output(ChildProcess& child, const std::atomic<bool>& cancel,
                                             const CaptureLimits& limits);
Result<CapturedStreams> capture_child_output(ChildProcess& child, const std::atomic<bool>& cancel,
                                             const CaptureLimits& limits, const CaptureProgressHook& progress);

class ChildCommand;

// Starts a prepared command for the capture: standard input empty, both
// outputs piped, the child leading a process group of its own. Fails with
// "Could not start the configured executable" (the system error as its
// cause) when it cannot start, else as capture_child_output.
Result<CapturedStreams> spawn_and_capture(ChildCommand& command, const CaptureLimits& limits,
                                          const std::atomic<bool>& cancel, const CaptureProgressHook& progress = {});

// The cancel flag of a capture that nothing cancels.
inline const std::atomic<bool> kCaptureNeverCancelled{false};

// The exit code of a child that ended by itself and exited normally;
// nothing after a signal or a stop by the capture.
std::optional<int> captured_exit_code(const CapturedStreams& run);

}  // namespace qh
