#pragma once
// How a maintenance job runs an external program (git, gh, the policy's
// commands) on the one child runner: its own process group, standard input
// on the null device, both streams captured and capped (the rest drained), a
// time limit in whole seconds, and the job's stop signal obeyed; the whole
// group is killed when the run gives up on the child.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "maintenance/policy/policy_types.h"
#include "maintenance/process/stop_signal.h"
#include "process_group/child_run.h"
#include "base/result.h"

namespace qh {

class ChildCommand;

// Bytes kept per stream; a stream that produced more is marked truncated.
inline constexpr size_t kChildCaptureCap = 4 * 1024 * 1024;

// The payload of "{program} did not finish within {seconds}s".
struct ToolTimedOut {
  std::string program;
  uint64_t seconds = 0;
};

// Runs a git, gh or other tool (a prepared command: program, arguments,
// directory, environment) under tool_limits. The result is that of a child
// that exited by itself (a raw status of 0 is success; `truncated()` says a
// stream printed more than the 4 MiB kept). The time limit is the
// ToolTimedOut error, a stop the Stopped error, and a start failure "could
// not run {program}: could not start the process" with the system error
// (the program's file name).
Result<ChildRunResult> run_tool_timed(ChildCommand& command, uint64_t limit_secs, const StopToken& stop);

// The limits of a tool run: the whole-second limit, 4 MiB kept per stream
// (the rest drained), 2 s for a descendant to let go of the output after the
// exit, and the stop token; nothing is started when the stop already holds.
ChildLimits tool_limits(uint64_t limit_secs, const StopToken& stop);
// A run under tool_limits read as run_tool_timed reads it, for `program`.
Result<ChildRunResult> tool_run_result(Result<ChildRunResult> run, const std::string& program, uint64_t limit_secs);

// The file name of a program path, or the whole path when it has none.
std::string tool_display_name(const std::string& program);

// One measured policy command (the reproduction or a required check).
struct CheckRun {
  std::string stdout_text;  // invalid UTF-8 replaced
  std::string stderr_text;
  std::string tool_version;
  uint64_t duration_ms = 0;
  int exit_code = 0;
  bool output_complete = true;
};

// The payload of "{id} exceeded {seconds}s": a policy command ran past its
// own timeoutSeconds.
struct CommandTimedOut {
  std::string id;
  uint64_t seconds = 0;
};

// One policy command in the job workspace (its `cwd` joined to it): the
// command is validated first, its program's `--version` line is taken
// (within 10 s, allow-listed environment; the program's file name when that
// fails), then it runs with every secret-looking variable removed, under
// its timeoutSeconds and the stop signal. A non-zero exit is a result.
// Errors: the validation's, CommandTimedOut, Stopped, "the check exited
// without a status" (a signal), or "could not start {program}" around the
// start failure.
Result<CheckRun> run_maintenance_check(const MaintenanceCommand& command, const std::filesystem::path& workspace,
                                       const StopToken& stop);

}  // namespace qh
