#pragma once
// The maintenance job driver: one admitted job carried from its claim
// through the branch, the reproduction on the base commit, the provider
// turns, the commit of the admitted paths, the checks, the evidence and the
// draft pull request, ending every run with one final transition of the
// job that explains itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "maintenance/job/job_steps.h"
#include "maintenance/job/run_context.h"

namespace qh {

struct JobRunResult {
  JobRecord job;  // as finally stored
  std::vector<JobStep> steps;
  std::string base_sha;
  std::vector<uint64_t> durations;
  std::optional<std::string> branch;
  std::optional<std::string> evidence_sha256;
  std::optional<std::string> head_sha;
  std::optional<std::string> pr_url;
};

// The SHA-256 of "pending": the evidence digest of a claim attempt until
// its real evidence is recorded.
std::string pending_evidence_digest();

// Runs the job once. An error means nothing final could be recorded: the
// job missing, not admitted ("execute needs an admitted job; {} is {}"),
// the first lease renewal failing, the lease lost on the way, or the final
// transition refused twice.
Result<JobRunResult> run_maintenance_job(MaintenanceRunContext& ctx, std::string_view base_branch,
                                         JobPublishSteps& publish);
// The same with the evidence and publishing steps of a real run.
Result<JobRunResult> run_maintenance_job(MaintenanceRunContext& ctx, std::string_view base_branch);

// How the driver records an error of a step in `state`: the step named for
// the state, the target state and category the error calls for, and the
// error with its causes as detail.
StepFailure maintenance_error_failure(const AppError& error, JobState state);

}  // namespace qh
