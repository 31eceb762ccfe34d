#pragma once
// The plain records of an attempt's evidence that the job's steps fill: the
// commit, policy and regression test an observation is bound to, and one
// command run as the controller observed it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "maintenance/policy/policy_types.h"
#include "maintenance/process/process_runner.h"

namespace qh {

struct EvidenceBinding {
  std::string head_sha;
  std::string policy_sha256;
  std::string test_artifact_sha256;

  bool operator==(const EvidenceBinding&) const = default;
};

// The payload of the error raised when a change breaks the repository's
// policy (a path outside the admitted scope, a changed regression test).
struct PolicyViolation {};
AppError policy_violation_error(std::string message);
bool is_policy_violation(const AppError& error);

// How a run ended, stored as 0, 1, 2 ("completed", "skipped", "timed_out").
enum class RunStatus : uint8_t { Completed, Skipped, TimedOut };

struct CapturedRun {
  EvidenceBinding binding;
  std::vector<std::string> argv;
  std::string cwd;  // relative to the workspace
  std::string tool_version;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int32_t> exit_code;
  uint64_t duration_ms = 0;
  bool output_complete = true;
  RunStatus status = RunStatus::Completed;

  bool operator==(const CapturedRun&) const = default;
};

// The run of `command` as evidence: the binding's digests with `head` as its
// head, the command's argument vector and directory, the run's output, and
// status completed.
CapturedRun captured_run_from_output(const std::string& head, const EvidenceBinding& binding, const CheckRun& run,
                                     const MaintenanceCommand& command);

}  // namespace qh
