#pragma once
// The steps of a maintenance job between its claim and its evidence: the
// job branch (and the resume of a fix verified by an earlier run), the
// reproduction on the base commit, the commit of the admitted paths and the
// checks after the fix. Each takes the run's context and running record
// and returns a StepOutcome (or its own result); the driver decides what a
// failure means for the job.

#include <optional>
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

struct EvidenceBundle;

// The job id "job-" and 32 hexadecimal digits as a hyphenated lower-case
// UUID; "job {} has no UUID form" for another length or prefix.
Result<std::string> parse_maintenance_job_id(std::string_view job_id);

// Creates `dir` (new; its parent must exist) with mode 0700 and writes
// evidence.json and pr-body.md into it, each new, 0600 and flushed to
// stable storage. A directory that exists fails with "Create a new evidence
// directory".
Status evidence_dir_create_fresh(const EvidenceBundle& bundle, const std::filesystem::path& dir);

// Moves the job to `evidence_generating` with the fixed head, builds and
// checks the evidence, and for verified evidence writes it into the
// attempt's new directory, records it on the job and on the claim attempt
// and closes that attempt as succeeded. Returns the pull request body.
Result<std::variant<std::string, StepFailure>> build_evidence_bundle(MaintenanceRunContext& ctx, JobRunState& run,
                                                                     const JobFixRuns& fix);

// Pushes the job branch to origin (with a lease on what was fetched when
// the branch is there already), reuses the branch's open pull request or
// creates a draft one with `gh`, and records it on the job and in
// `job_prs`. A publishing failure ends the job failed with the retry hint;
// a pull request of another tenant on the branch, or a workspace git
// configuration changed since it was saved, stops it before anything is
// sent.
StepOutcome push_and_open_draft_pr(MaintenanceRunContext& ctx, std::string_view base_branch, JobRunState& run,
                                   std::string_view head_sha, std::string_view pr_body);

// The evidence and publishing steps as a run takes them: the body the
// evidence step rendered, or on the resume path the stored pr-body.md of
// the verified attempt, goes to the pull request.
class MaintenancePublishSteps : public JobPublishSteps {
 public:
  StepOutcome evidence(MaintenanceRunContext& ctx, JobRunState& run, const JobFixRuns& fix) override;
  StepOutcome publish(MaintenanceRunContext& ctx, JobRunState& run, std::string_view base_branch,
                      std::string_view head_sha) override;

 private:
  std::optional<std::string> pr_body_;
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
