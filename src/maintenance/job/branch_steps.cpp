// The job branch before any provider works on it, and the resume of a fix
// an earlier run verified but did not finish publishing.

#include <fmt/format.h>

#include <limits>

#include "core/clock.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/text.h"
#include "maintenance/job/job_steps.h"
#include "maintenance/job_store/job_queries.h"
#include "maintenance/workspace/maintenance_workspace.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// evidence.json is small; a larger file is not the recorded one.
constexpr size_t kStoredEvidenceMaxBytes = 64u << 20;

// A reference made only of plain named components.
bool plain_relative(std::string_view reference) {
  // Rejects empty, absolute and rooted references, and any component that is empty, "." or "..".
  // For example "jobs/7" passes, while "jobs/../x", "/tmp/x" and "jobs/7/" (its trailing empty
  // component) fail. A passing reference, joined to data_home, stays lexically below it.
  const fs::path p(reference);
  if (reference.empty() || p.is_absolute() || p.has_root_name()) return false;
  for (const auto& part : p) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// Now plus the time left on the monotonic deadline, in whole milliseconds,
// saturating.
int64_t wall_deadline_ms(std::chrono::steady_clock::time_point deadline) {
  const int64_t now = clock_now_ms();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past gives now. The next check keeps now plus the time left from
  // overflowing: if the time left exceeds max minus now, the result is max.
  if (left.count() <= 0) return now;
  if (left.count() > std::numeric_limits<int64_t>::max() - now) return std::numeric_limits<int64_t>::max();
  return now + left.count();
}

// Records the step as failed with the short log text, then stops the job as Blocked with the
// longer detail for the user.
StepOutcome blocked_resume(JobRunState& run, std::string_view step, std::string_view log_detail, std::string detail,
                           FailureCategory category) {
  maintenance_job_record_step_text(run, step, JobStepStatus::Fail, log_detail);
  return step_stop(StepFailure{std::move(detail), std::string(step), JobState::Blocked, category});
}

}  // namespace

// The -c options must precede the subcommand, so every git command here runs with the maintenance
// name and email without changing the repository's config.
Status run_git_as_maintenance(const fs::path& dir, const std::vector<std::string>& args, GitPathspecs pathspecs) {
  std::vector<std::string> full = {"-c", fmt::format("user.name={}", kMaintenanceCommitName), "-c",
                                   fmt::format("user.email={}", kMaintenanceCommitEmail)};
  full.insert(full.end(), args.begin(), args.end());
  QH_TRY_STATUS(maintenance_git_run(dir, full, pathspecs));
  return ok_status();
}

StepOutcome prepare_job_branch(MaintenanceRunContext& ctx, JobRunState& run) {
  // The deadline is checked before the transition, so an expired run records no new attempt.
  QH_TRY_STATUS(job_deadline_passed(ctx.stop));
  JobTransition t;
  t.event_detail = "preparing the workspace";
  t.branch = ctx.branch;
  t.base_sha = ctx.contract.base_sha;
  // The head starts at the base: a waiting job keeps its workspace, and a
  // resume finds a head, only when one is recorded.
  t.head_sha = ctx.contract.base_sha;
  // The steady deadline becomes wall-clock milliseconds for storage; a run without a deadline
  // stores none.
  if (ctx.stop.deadline) t.deadline_ms = wall_deadline_ms(*ctx.stop.deadline);
  t.add_attempt = true;
  QH_TRY_ASSIGN(job, maintenance_job_transition(ctx, run, JobState::Preparing, t));
  // Keeps the attempt number the transition assigned, for the later steps of this run.
  run.job_attempt = job.attempt_number;
  // checkout -B creates the branch or resets it to the base, dropping wherever it pointed before.
  QH_TRY_STATUS(maintenance_git_run(ctx.workspace, {"checkout", "-B", ctx.branch, ctx.contract.base_sha}));
  return step_continue();
}

// With a PR already recorded, it only re-enters OpeningPr and restores the run's PR and evidence
// fields. Otherwise the stored evidence must match its digest, pr-body.md must be a regular file,
// and the branch must still point at the verified head before publishing resumes. Any mismatch
// blocks the job.
StepOutcome resume_verified_draft_pr(MaintenanceRunContext& ctx, JobRunState& run, JobPublishSteps& publish,
                                     std::string_view base_branch) {
  if (ctx.store == nullptr) return AppError("the run has no job store");
  QH_TRY_ASSIGN(loaded, job_store_get_checked(*ctx.store, ctx.lease.tenant_id, ctx.job_id));
  if (!loaded) return AppError("the job record is missing");
  const JobRecord job = std::move(*loaded);
  run.branch = job.branch;
  if (job.pr_url) {
    maintenance_job_record_step_text(run, "attempt", JobStepStatus::Pass, "the draft PR is already recorded");
    JobTransition t;
    t.event_detail = "the draft PR is already recorded";
    QH_TRY_STATUS(maintenance_job_transition(ctx, run, JobState::OpeningPr, t));
    // Evidence is restored only when both reference and digest are recorded; the PR step passes
    // either way.
    if (job.evidence_ref && job.evidence_sha256) run.evidence = RecordedEvidence{*job.evidence_ref, *job.evidence_sha256};
    maintenance_job_record_step_text(run, "draft-pr", JobStepStatus::Pass, *job.pr_url);
    run.pr_url = job.pr_url;
    return step_continue();
  }
  QH_TRY_STATUS(maintenance_workspace_save_git_config(ctx.data_home, ctx.workspace, true));
  // All three records must exist, and the reference must be plain relative before it is joined to
  // data_home.
  if (!job.head_sha || !job.evidence_sha256 || !job.evidence_ref || !plain_relative(*job.evidence_ref)) {
    return blocked_resume(
        run, "attempt", "verified fix without recorded evidence",
        "the fix was verified but its evidence is not recorded on the job; edit the issue to start a new job",
        FailureCategory::EvidenceFailure);
  }
  const fs::path dir = ctx.data_home / *job.evidence_ref;
  const fs::path evidence = dir / "evidence.json";
  // A failed read or an oversized file is treated the same as a changed digest.
  auto bytes = read_file_limited(evidence, kStoredEvidenceMaxBytes);
  fs::path failed_file;
  if (!bytes.ok() || sha256_hex(*bytes) != *job.evidence_sha256) {
    failed_file = evidence;
  } else {
    std::error_code ec;
    // symlink_status does not follow links, so a symlink, a missing file or a status error all
    // fail here. Only the evidence file is hashed.
    if (!fs::is_regular_file(fs::symlink_status(dir / "pr-body.md", ec))) failed_file = dir / "pr-body.md";
  }
  if (!failed_file.empty()) {
    return blocked_resume(run, "evidence", "stored evidence is missing or changed",
                          fmt::format("{} is missing or no longer matches its recorded digest; edit the issue to "
                                      "start a new job",
                                      display_path(failed_file)),
                          FailureCategory::EvidenceFailure);
  }
  // The job's recorded branch wins; ctx.branch is used only when the record has none.
  const std::string branch = run.branch.value_or(ctx.branch);
  // The full refs/heads/ name keeps a tag with the same name from matching.
  QH_TRY_ASSIGN(rev, maintenance_git_run(ctx.workspace, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}));
  if (!is_valid_utf8(rev.out)) return AppError("git rev-parse printed text that is not UTF-8");
  // The trailing newline is trimmed first. Any other commit means the branch moved after
  // verification, so the job blocks instead of publishing a different head.
  if (trim(rev.out) != *job.head_sha) {
    return blocked_resume(run, "draft-pr", "branch moved",
                          fmt::format("the local branch {} no longer points at the verified head {}; edit the issue "
                                      "to start a new job",
                                      branch, *job.head_sha),
                          FailureCategory::GitOperation);
  }
  run.evidence = RecordedEvidence{*job.evidence_ref, *job.evidence_sha256};
  run.head_sha = job.head_sha;
  maintenance_job_record_step_text(run, "attempt", JobStepStatus::Pass, "verified fix found; resuming the draft PR");
  // The deadline is checked again after the file and git checks, before committing to the
  // transition.
  QH_TRY_STATUS(job_deadline_passed(ctx.stop));
  JobTransition t;
  t.event_detail = fmt::format("resuming the draft PR for verified head {}", *job.head_sha);
  QH_TRY_STATUS(maintenance_job_transition(ctx, run, JobState::OpeningPr, t));
  // Publishes the recorded head, which the rev-parse comparison above has just confirmed.
  return publish.publish(ctx, run, base_branch, *job.head_sha);
}

}  // namespace qh
