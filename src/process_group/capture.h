#pragma once
// The capture loop of the bounded runners that poll an agent program's
// output from one thread: capped non-blocking reads of both streams, a time
// limit, a cancel flag, a short drain after the exit, and a kill of the whole
// process group at the end whatever happened.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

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

// Why the loop ended.
enum class CaptureStop { Exited, TimedOut, OutputLimit, Cancelled };

struct CapturedStreams {
  std::string out;
  std::string err;
  CaptureStop stop = CaptureStop::Exited;
  std::optional<int> status;  // the raw wait status of a child that exited by itself
};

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

class ChildCommand;

// Starts the prepared command with standard input from the null device, both
// outputs piped and the child leading a new process group, then captures it
// as above. A failed start is "Could not start the configured executable"
// with the system error as its cause.
Result<CapturedStreams> capture_command_output(ChildCommand& command, const std::atomic<bool>& cancel,
                                               const CaptureLimits& limits);

}  // namespace qh
