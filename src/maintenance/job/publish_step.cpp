// The last step of a fixed job: the job branch pushed to origin and its
// draft pull request opened (or found) with the user's `gh`, recorded on the
// job so that a retry never runs a provider again to publish.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "json/strict_reader.h"
#include "logging/log_macros.h"
#include "maintenance/evidence/evidence_bundle.h"
#include "maintenance/job/job_steps.h"
#include "maintenance/job_store/job_evidence.h"
#include "maintenance/job_store/job_lease.h"
#include "maintenance/process/gh_git_runners.h"
#include "maintenance/workspace/maintenance_workspace.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kRemoteLimitSecs = 300;
constexpr uint64_t kRevParseLimitSecs = 120;
// The stored body of a verified attempt is small; a larger one is not it.
constexpr size_t kStoredBodyMaxBytes = 16u << 20;

// Git's settings for the git that `gh pr create` runs in the workspace,
// which our command-line options do not reach.
constexpr std::pair<std::string_view, std::string_view> kGhGitSettings[] = {
    {"core.hooksPath", "/dev/null"},
    {"core.fsmonitor", "false"},
};

// Push, find or create: the pull request's URL, or the error that makes the
// publishing fail.
Result<std::string> publish_branch(MaintenanceRunContext& ctx, const std::string& branch,
                                   std::string_view base_branch, std::string_view pr_body) {
  bool remote_known = false;
  auto fetched = run_git_tool(ctx.workspace, {"fetch", "origin", branch}, kRemoteLimitSecs, ctx.stop);
  if (fetched.ok() && fetched->wait_status == 0) {
    auto rev = run_git_tool(ctx.workspace, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + branch},
                            kRevParseLimitSecs, ctx.stop);
    remote_known = rev.ok() && rev->wait_status == 0;
    if (!rev.ok()) QH_LOG_DEBUG("origin's {} counts as absent: {}", branch, rev.error().to_string());
  } else if (!fetched.ok()) {
    QH_LOG_DEBUG("fetch of {} before the push: {}", branch, fetched.error().to_string());
  }
  std::vector<std::string> push = {"push", "-u", "origin", branch};
  if (remote_known) push.emplace_back("--force-with-lease");
  auto pushed = run_git_tool(ctx.workspace, push, kRemoteLimitSecs, ctx.stop);
  if (!pushed.ok()) return std::move(pushed).error().context("could not push the maintenance branch");
  if (pushed->wait_status != 0) {
    return AppError(fmt::format("git push failed: {}", escape_control_chars_by_line(utf8_lossy(pushed->err))));
  }
  // `push -u` recorded the upstream in the workspace's configuration.
  QH_TRY_STATUS(maintenance_workspace_save_git_config(ctx.data_home, ctx.workspace));

  const std::string& repo = ctx.contract.repository.name;
  if (repo.find('/') == std::string::npos) return AppError("repository must be owner/name");
  QH_TRY_ASSIGN(listed, run_gh_checked({"pr", "list", "--repo", repo, "--head", branch, "--state", "open", "--json",
                                        "url,isDraft"},
                                       ctx.stop));
  QH_TRY_ASSIGN(open_prs, json_parse_strict(listed.out));
  if (open_prs.is_array() && !open_prs.empty() && open_prs.front().is_object()) {
    auto url = open_prs.front().find("url");
    if (url != open_prs.front().end() && url->is_string()) return url->get<std::string>();
  }

  const fs::path body_file = ctx.workspace / ".quillhart" / "pr-body.md";
  QH_TRY_STATUS(create_private_dirs(body_file.parent_path()));
  QH_TRY_STATUS(write_file_atomically(body_file, pr_body, AtomicWriteOptions::named("pull request body")));
  std::error_code ec;
  const fs::path absolute_body = fs::absolute(body_file, ec);
  ChildCommand gh = gh_command_in_dir(ctx.workspace);
  gh.args({"pr", "create", "--repo", repo, "--draft", "--base", std::string(base_branch), "--head", branch, "--title",
           fmt::format("Fix {}", ctx.contract.issue.title), "--body-file",
           (ec ? body_file : absolute_body).string()});
  gh.env_set("GIT_CONFIG_COUNT", std::to_string(std::size(kGhGitSettings)));
  for (size_t i = 0; i < std::size(kGhGitSettings); ++i) {
    gh.env_set(fmt::format("GIT_CONFIG_KEY_{}", i), std::string(kGhGitSettings[i].first));
    gh.env_set(fmt::format("GIT_CONFIG_VALUE_{}", i), std::string(kGhGitSettings[i].second));
  }
  auto created = run_tool_timed(gh, kRemoteLimitSecs, ctx.stop);
  if (!created.ok()) return std::move(created).error().context("could not create the draft pull request");
  if (created->wait_status != 0) {
    return AppError(fmt::format("gh pr create failed: {}", escape_control_chars_by_line(utf8_lossy(created->err))));
  }
  if (!is_valid_utf8(created->out)) return AppError("gh pr create printed text that is not UTF-8");
  const std::string url(trim(created->out));
  if (!url.starts_with("https://")) return AppError("draft pull request URL was empty");
  return url;
}

}  // namespace

StepOutcome push_and_open_draft_pr(MaintenanceRunContext& ctx, std::string_view base_branch, JobRunState& run,
                                   std::string_view head_sha, std::string_view pr_body) {
  if (ctx.store == nullptr) return AppError("the run has no job store");
  QH_TRY_ASSIGN(cancel_requested, job_store_renew_lease(*ctx.store, ctx.lease, kJobLeaseMs, clock_now_ms()));
  if (cancel_requested) ctx.stop.request_cancel();
  QH_TRY_STATUS(job_deadline_passed(ctx.stop));

  // Branch names repeat across tenants: a pull request another tenant owns
  // on this branch must not be pushed over.
  const std::string branch = run.branch.value_or(ctx.branch);
  QH_TRY_ASSIGN(owned, job_store_find_pr(ctx.store->conn(), ctx.contract.repository.id, branch));
  if (owned && owned->tenant_id != ctx.lease.tenant_id) {
    maintenance_job_record_step_text(run, "draft-pr", JobStepStatus::Fail,
                                     "the branch's draft PR belongs to another tenant");
    return step_stop(StepFailure{"the branch's draft PR belongs to another tenant", "draft-pr", JobState::Failed,
                                 FailureCategory::TenantIsolation});
  }
  // The fetch and the push carry the GitHub token; a configuration the
  // provider could have planted (credential helpers, URL rewrites, ssh
  // commands) must not see it.
  QH_TRY_ASSIGN(config_kept, maintenance_workspace_git_config_unchanged(ctx.data_home, ctx.workspace));
  if (!config_kept) {
    return policy_violation_error(std::string(kWorkspaceGitConfigChanged));
  }

  auto published = publish_branch(ctx, branch, base_branch, pr_body);
  if (!published.ok()) {
    const AppError& error = published.error();
    if (stopped_of(error) != nullptr) return std::move(published).error();
    maintenance_job_record_step_text(run, "draft-pr", JobStepStatus::Fail, error.message());
    return step_stop(StepFailure{fmt::format("{}; the verified fix is kept, publish it with `quillhart maint retry {}`",
                                             error.to_string(), ctx.job_id),
                                 "draft-pr", JobState::Failed, FailureCategory::PrCreationFailure});
  }
  const std::string url = std::move(*published);
  QH_TRY_STATUS(job_store_record_draft_pr(*ctx.store, ctx.lease, ctx.contract.repository.id, branch, url, head_sha,
                                          clock_now_ms()));
  maintenance_job_record_step_text(run, "draft-pr", JobStepStatus::Pass, url);
  run.pr_url = url;
  return step_continue();
}

StepOutcome MaintenancePublishSteps::evidence(MaintenanceRunContext& ctx, JobRunState& run, const JobFixRuns& fix) {
  QH_TRY_ASSIGN(built, build_evidence_bundle(ctx, run, fix));
  if (auto* failure = std::get_if<StepFailure>(&built)) return step_stop(std::move(*failure));
  pr_body_ = std::get<std::string>(std::move(built));
  return step_continue();
}

StepOutcome MaintenancePublishSteps::publish(MaintenanceRunContext& ctx, JobRunState& run, std::string_view base_branch,
                                             std::string_view head_sha) {
  if (!pr_body_) {
    // The resume path: the body of the verified attempt as it was stored.
    if (!run.evidence) return AppError("the job has no recorded evidence to publish");
    QH_TRY_ASSIGN(body, read_file_limited(ctx.data_home / run.evidence->reference / "pr-body.md", kStoredBodyMaxBytes));
    pr_body_ = std::move(body);
  }
  return push_and_open_draft_pr(ctx, base_branch, run, head_sha, *pr_body_);
}

}  // namespace qh
