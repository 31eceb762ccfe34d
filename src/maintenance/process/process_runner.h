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
#include <variant>

#include "maintenance/policy/policy_types.h"
#include "maintenance/process/stop_signal.h"
#include "process_group/child_run.h"
#include "base/result.h"

namespace qh {

class ChildCommand;

// Bytes kept per stream; a stream that produced more is marked truncated.
inline constexpr size_t kChildCaptureCap = 4 * 1024 * 1024;

struct ChildExited {
  int wait_status = 0;  // raw, as waitpid gives it
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::chrono::steady_clock::duration elapsed{};
  bool truncated = false;
};
// The command's own limit passed.
struct ChildTimedOut {};
// The cancel flag or the job deadline ended it.
struct ChildStopped {
  StopReason reason = StopReason::Cancelled;
};
using ChildRun = std::variant<ChildExited, ChildTimedOut, ChildStopped>;

// Runs a prepared command (program, arguments, directory, environment); its
// standard streams and process group are set here. Nothing is started when
// the stop signal already holds. Errors: "could not start the process" with
// the system error, or a failed wait.
Result<ChildRun> run_child_captured(ChildCommand& command, uint64_t limit_secs, const StopToken& stop);

// What a git, gh or other tool run left: a raw status of 0 is success.
// `truncated` says a stream printed more than the 4 MiB kept, so the output
// is not the whole answer.
struct ToolOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int wait_status = 0;
  bool truncated = false;
};

// The payload of "{program} did not finish within {seconds}s".
struct ToolTimedOut {
  std::string program;
  uint64_t seconds = 0;
};

// run_child_captured for a tool: the time limit becomes ToolTimedOut, a stop
// the Stopped error, and any other failure gets the context "could not run
// {program}" (the program's file name).
Result<ToolOutput> run_tool_timed(ChildCommand& command, uint64_t limit_secs, const StopToken& stop);

// The limits of a tool run: the whole-second limit, 4 MiB kept per stream
// (the rest drained), 2 s for a descendant to let go of the output after the
// exit, and the stop signal.
ChildLimits tool_limits(uint64_t limit_secs, const StopToken& stop);
// The one runner's result read as run_child_captured reads it.
Result<ChildRun> child_run_of(Result<ChildRunResult> run);
// A ChildRun read as run_tool_timed reads it, for `program`.
Result<ToolOutput> tool_output_of(Result<ChildRun> run, const std::string& program, uint64_t limit_secs);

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
