#pragma once
// Supervising the process of an automation run: the bounded capture, with
// a progress step every 400 ms that stores the redacted output so far, runs
// the spending guard of agent runs (at most every 5 s), saves the record and
// looks for a recorded cancel.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "adapters/agent_kind.h"
#include "automations/automation_records.h"
#include "base/result.h"
#include "process_group/child_run.h"

namespace qh {

class ChildCommand;
struct TaskStore;

inline constexpr std::chrono::milliseconds kRunProgressEvery{400};
inline constexpr std::chrono::seconds kRunSpendingCheckEvery{5};

// A stream's redacted text, kept while the stream has not grown.
struct RedactedStream {
  size_t bytes = std::string::npos;
  std::string text;
  const std::string& update(std::string_view captured);
};

// What the progress step works on.
struct RunProgress {
  TaskStore& store;
  AutomationRun& run;
  std::optional<AgentKind> agent;  // agent runs only
  std::filesystem::path workdir;
  std::filesystem::path data_home;  // the prices the spending check reads
  std::chrono::steady_clock::time_point last_spending_check;
  RedactedStream out;
  RedactedStream err;
  // After the run: the stop sentence of the spending guard when the process
  // was still paused by it at the end.
  std::optional<std::string> pause_in_force;
};

// One progress step on what was captured so far: the record's output set
// from it, the spending check when due, the record saved and the stored
// cancel request read back. True when a cancel was recorded. `pid` is the
// run's process; `started_at_ms` when it started.
Result<bool> run_progress_step(RunProgress& progress, std::string_view out, std::string_view err, pid_t pid,
                               int64_t started_at_ms, std::optional<std::string>& pause_in_force);

// Runs the command under capture_limits(limit) and the stop flag, with the
// progress step above; a recorded cancel ends the run (HookStopped).
Result<ChildRunResult> run_automation_process(ChildCommand& command, std::chrono::seconds limit,
                                              const std::atomic<bool>& stop, RunProgress& progress);

}  // namespace qh
