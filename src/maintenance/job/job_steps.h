#pragma once
// The steps of a maintenance job between its claim and its evidence: the
// job branch (and the resume of a fix verified by an earlier run), the
// reproduction on the base commit, the commit of the admitted paths and the
// checks after the fix. Each takes the run's context and running record
// and returns a StepOutcome (or its own result); the driver decides what a
// failure means for the job.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "maintenance/job/run_context.h"
#include "maintenance/process/process_runner.h"
#include "process_group/git_command.h"

namespace qh {

// The fixed identity of maintenance commits.
inline constexpr std::string_view kMaintenanceCommitName = "Quillhart maintenance";
inline constexpr std::string_view kMaintenanceCommitEmail = "maintenance@quillhart.invalid";
inline constexpr std::string_view kMaintenanceCommitMessage = "Fix the admitted maintenance issue";

// What the evidence and publishing steps receive once the checks passed.
struct JobFixRuns {
  std::string head_sha;
  std::string test_artifact_sha256;
  CheckRun reproduction;  // on the fixed head
  std::vector<std::pair<MaintenanceCommand, CheckRun>> checks;  // in contract order
};

// The two steps after the checks, supplied by the caller: the evidence
// bundle (state evidence_generating; on success it records the evidence on
// the job and closes the claim attempt, so it sets `evidence` and clears
// `attempt_open`) and the push with the draft pull request (sets `pr_url`).
class JobPublishSteps {
 public:
  virtual ~JobPublishSteps() = default;
  virtual StepOutcome evidence(MaintenanceRunContext& ctx, JobRunState& run, const JobFixRuns& fix) = 0;
  virtual StepOutcome publish(MaintenanceRunContext& ctx, JobRunState& run, std::string_view base_branch,
                              std::string_view head_sha) = 0;
};

// Runs `git -c user.name=... -c user.email=... <args>` in `dir` through
// maintenance_git_run; the output is dropped.
Status run_git_as_maintenance(const std::filesystem::path& dir, const std::vector<std::string>& args,
                              GitPathspecs pathspecs = GitPathspecs::Literal);

// Moves the job to `preparing` (a new job attempt, the branch, the base
// commit as base and head, the wall-clock deadline) and points the job
// branch at the base commit.
StepOutcome prepare_job_branch(MaintenanceRunContext& ctx, JobRunState& run);

// For a claim whose last attempt already succeeded: the recorded draft PR,
// or the verified evidence and branch checked again and published.
StepOutcome resume_verified_draft_pr(MaintenanceRunContext& ctx, JobRunState& run, JobPublishSteps& publish,
                                     std::string_view base_branch);

// The reproduction on the base commit must fail and say something. On
// continue, `artifact` holds the regression artifact digest taken before any
// provider ran. A resumed run's partial work is stashed around it.
StepOutcome run_base_reproduction(MaintenanceRunContext& ctx, JobRunState& run, std::string& artifact);

struct CommittedFix {
  std::string head_sha;
  std::string test_artifact_sha256;
};
// Stages the admitted paths the provider changed, commits them as the
// maintenance identity, and checks the whole change and the regression
// test; settles the attempt's handoff receipt.
Result<std::variant<CommittedFix, StepFailure>> commit_admitted_paths(MaintenanceRunContext& ctx, JobRunState& run,
                                                                      std::string_view artifact_before);

struct CheckRuns {
  CheckRun reproduction;
  std::vector<std::pair<MaintenanceCommand, CheckRun>> checks;
};
// Moves the job to `checking` and runs the reproduction and every required
// check on the fixed head; any failing one stops the job after all ran.
Result<std::variant<CheckRuns, StepFailure>> run_checks_after_fix(MaintenanceRunContext& ctx, JobRunState& run);

}  // namespace qh
