#pragma once
// Starting a prepared command for the bounded capture that every child of
// an automation run, of `pr fix`, of the conversation worker's git steps and
// of the task assistant goes through: standard input empty, both outputs
// piped, the child leading a process group of its own that is killed as a
// whole when the capture ends.

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "process_group/capture.h"

namespace qh {

class ChildCommand;

// Fails with "Could not start the configured executable" (the system error
// as its cause) when the command cannot start, else as
// capture_child_output.
Result<CapturedStreams> spawn_and_capture(ChildCommand& command, std::chrono::seconds limit,
                                          const std::atomic<bool>& cancel, const CaptureProgressHook& progress = {});

// The exit code of a child that ended by itself and exited normally;
// nothing after a signal or a stop by the capture.
std::optional<int> captured_exit_code(const CapturedStreams& run);

// The text of a stop reason: "timedOut", "outputLimit" or "cancelled";
// nothing for a child that exited by itself.
std::optional<std::string_view> capture_stop_name(CaptureStop stop);

}  // namespace qh
