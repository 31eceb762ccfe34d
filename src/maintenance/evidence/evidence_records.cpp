/*
 * Builds the error that marks a policy breach and recognizes it by its PolicyViolation payload.
 * Also turns a finished check run into a CapturedRun bound to a given head, with status completed.
 */
#include "maintenance/evidence/evidence_records.h"

namespace qh {

AppError policy_violation_error(std::string message) {
  return AppError(std::move(message)).with_payload(PolicyViolation{});
}

bool is_policy_violation(const AppError& error) { return error.payload<PolicyViolation>() != nullptr; }

CapturedRun captured_run_from_output(const std::string& head, const EvidenceBinding& binding, const CheckRun& run,
                                     const MaintenanceCommand& command) {
  CapturedRun c;
  // Only the head is replaced; the policy and test-artifact digests come from the given binding.
  c.binding = EvidenceBinding{head, binding.policy_sha256, binding.test_artifact_sha256};
  // The argument vector holds the program first, then its arguments in order.
  c.argv.push_back(command.program);
  c.argv.insert(c.argv.end(), command.args.begin(), command.args.end());
  c.cwd = command.cwd;
  c.tool_version = run.tool_version;
  c.stdout_text = run.stdout_text;
  c.stderr_text = run.stderr_text;
  c.exit_code = run.exit_code;
  c.duration_ms = run.duration_ms;
  c.output_complete = run.output_complete;
  c.status = RunStatus::Completed;
  return c;
}

}  // namespace qh
