/*
 * Runs maintenance on one labelled issue. It fetches the issue, finds or creates the job keyed by
 * the issue revision and policy revision, gates the job on its state, then takes the workspace
 * lock and the job lease before handing the leased work to LeasedIssueRun. LeasedIssueRun admits
 * the labeller, settles the provider order, prepares the workspace, builds the contract and calls
 * the job driver, appending each step to the caller's outcome. The outcome is shared by reference:
 * a skip sets its `skipped` text and returns success, while a failure returns an error.
 */
#include "maint_cli/run/maint_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "maint_cli/jobs_command.h"
#include "maint_cli/run/issue_admission.h"
#include "maint_cli/run/run_setup.h"
#include "maintenance/enrollment/enroll.h"
#include "maintenance/job/handoff_decision.h"
#include "maintenance/job/job_driver.h"
#include "maintenance/job/lease_keeper.h"
#include "maintenance/job_debug.h"
#include "maintenance/job_store/job_attempts.h"
#include "maintenance/job_store/job_create.h"
#include "maintenance/job_store/job_lease.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_provider_order.h"
#include "maintenance/job_store/job_queries.h"
#include "maintenance/policy/contract.h"
#include "maintenance/policy/policy_json.h"
#include "maintenance/policy/provider_order.h"
#include "maintenance/process/gh_git_runners.h"
#include "maintenance/workspace/maintenance_workspace.h"
#include "logging/log_macros.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// Every store call of a run uses this tenant.
constexpr std::string_view kRunTenant = "local";
// Time limit for the `git rev-parse HEAD` that gives the contract's base commit.
constexpr uint64_t kRevParseLimitSecs = 120;

// The effective provider order: the requested names read as the command
// line reads them, then settled against the policy's providers.
Result<std::vector<PolicyProvider>> maint_run_effective_order(const MaintenancePolicy& policy,
                                                              const std::vector<std::string>& requested) {
  // Names are parsed first, so an unknown name fails with the command-line message even when it
  // was read from the store; errors from provider_order_parse get a "--provider-order" context.
  QH_TRY_ASSIGN(parsed, parse_provider_order_args(requested));
  auto order = provider_order_parse(policy.providers, parsed);
  if (!order.ok()) return std::move(order).error().context("--provider-order");
  return order;
}

// The state gate: the skip text of a job that may not run now, or nothing.
std::optional<std::string> maint_run_gate(const JobRecord& job) {
  // Queued and Admitted jobs run, so an Admitted job left by an interrupted run is taken up again.
  switch (job.state) {
    case JobState::Queued:
    case JobState::Admitted:
      return std::nullopt;
    case JobState::Completed:
      return fmt::format("already completed with {}", job.pr_url.value_or("its draft PR"));
    case JobState::WaitingForProvider:
    case JobState::Failed:
    case JobState::Cancelled:
    case JobState::TimedOut:
    case JobState::Blocked:
      return fmt::format("{}; retry with `quillhart maint retry {}`", job_state_display(job.state), job.job_id);
    // Any state not listed is reported as owned by another `maint run` process.
    default:
      return fmt::format("{} in another `maint run` process", job_state_display(job.state));
  }
}

// Everything that runs under the lease and the keeper: admission,
// providers, workspace, contract and the driver.
class LeasedIssueRun {
 public:
  // Only references are kept, so every object passed in must outlive go().
  LeasedIssueRun(const RunArgs& args, const MaintRunContext& run, JobStore& store, const JobLease& lease,
                 const GithubIssueSnapshot& issue, const fs::path& workspace, StopToken stop,
                 MaintRunOutcome& outcome)
      : args_(args), run_(run), store_(store), lease_(lease), issue_(issue), workspace_(workspace),
        stop_(std::move(stop)), outcome_(outcome) {}

  Status go() {
    // Admission: who applied the label may write to the repository.
    auto actor = label_actor_find(args_.repo, issue_.number, args_.label);
    if (!actor.ok()) return fail("admit", FailureCategory::Authorization, actor.error());
    // The candidate and the current issue are built from the same snapshot and repository, so the
    // issue check can only fail here on the repository slug or a zero number.
    const AdmittedMaintenanceJob candidate{args_.repo, static_cast<int64_t>(issue_.number), *actor, args_.label,
                                           issue_.title, issue_.body};
    const AdmissionDecision decision =
        admit_issue(candidate, CurrentIssue{args_.repo, issue_.number, issue_.title, issue_.body});
    if (!std::holds_alternative<AdmittedMaintenanceJob>(decision.value)) {
      return fail("admit", FailureCategory::Authorization,
                  AppError(fmt::format("issue #{} was not admitted: {}", issue_.number,
                                       debug_admission_decision(decision))));
    }
    const std::string admitted = fmt::format("{} has write on {}", *actor, args_.repo);
    outcome_.steps.push_back(job_step_new("admit", JobStepStatus::Pass, admitted));
    // The job is reloaded so that the transition below starts from its stored state; a job no
    // longer in the store is NotFound.
    QH_TRY_ASSIGN(reloaded, job_store_get_checked(store_, kRunTenant, lease_.job_id));
    if (!reloaded) return job_store_error(JobStoreError{JobStoreError::NotFound{}});
    // Only a Queued job moves to Admitted. `job_` keeps the record as reloaded, before this
    // transition.
    if (reloaded->state == JobState::Queued) {
      JobTransition update;
      update.event_detail = "admitted: " + admitted;
      QH_TRY_STATUS(job_store_transition_job(store_, lease_, JobState::Admitted, update, clock_now_ms()));
    }
    job_ = *std::move(reloaded);

    // Providers.
    auto order = providers();
    if (!order.ok()) return fail("providers", FailureCategory::Configuration, order.error());

    // Workspace.
    QH_TRY_ASSIGN(attempts, job_store_list_attempts(store_, kRunTenant, lease_.job_id));
    // The checkout is kept only when the latest attempt waits on a limit, the job records a branch
    // and head, and the workspace is already on them. Otherwise a private clone is refreshed,
    // while an operator's checkout is used as it stands.
    const bool kept = latest_attempt_limit_wait(attempts).has_value() && job_.branch && job_.head_sha &&
                      maintenance_checkout_on_branch(workspace_, *job_.branch, *job_.head_sha);
    if (kept) {
      outcome_.steps.push_back(job_step_new("workspace", JobStepStatus::Pass, "kept as the waiting job left it"));
    } else if (!run_.checkout) {
      auto refreshed = refresh_private_clone(args_.repo, workspace_, run_.default_branch, run_.data_home, stop_);
      if (!refreshed.ok()) return fail("workspace", FailureCategory::GitOperation, refreshed.error());
    }
    // A rev-parse failure is not returned here; it passes to the contract step and fails there as
    // Configuration.
    auto base = run_git_checked(workspace_, {"rev-parse", "HEAD"}, kRevParseLimitSecs, stop_);

    // Contract.
    auto contract = base.ok() ? contract_of(std::string(trim(*base)), *order) : Result<MaintenanceContract>(base.error());
    if (!contract.ok()) return fail("contract", FailureCategory::Configuration, contract.error());

    // Hand-over.
    QH_TRY_ASSIGN(claims, maintenance_claims_db_open(run_.data_home / "maintenance-claims"));
    MaintenanceRunContext ctx;
    ctx.provider_lanes = build_job_provider_lanes(run_.data_home, *order);
    ctx.lease = lease_;
    ctx.store = &store_;
    ctx.claims = claims.get();
    ctx.job_id = lease_.job_id;
    ctx.data_home = run_.data_home;
    ctx.workspace = workspace_;
    // The same branch name that maint_run_issue gives a new job.
    ctx.branch = fmt::format("quillhart/issue-{}", issue_.number);
    // Evidence is kept per job and created as private directories before the driver runs.
    ctx.evidence_dir = run_.data_home / "maintenance-evidence" / lease_.job_id;
    ctx.actor = *actor;
    ctx.policy = run_.policy;
    ctx.contract = *std::move(contract);
    ctx.stop = stop_;
    ctx.started_at_ms = clock_now_ms();
    QH_TRY_STATUS(create_private_dirs(ctx.evidence_dir));
    // The driver's steps follow the ones recorded here; a driver error returns before any of its
    // steps are appended.
    QH_TRY_ASSIGN(result, run_maintenance_job(ctx, run_.default_branch));
    for (JobStep& step : result.steps) outcome_.steps.push_back(std::move(step));
    return {};
  }

 private:
  // Records the failed step through fail_admission_step and returns that function's status.
  Status fail(std::string_view step, FailureCategory category, const AppError& error) {
    return fail_admission_step(store_, lease_, outcome_.steps, step, category, error);
  }

  // A command-line order wins; without one, the order saved on the job is used, and with none
  // saved an empty list is settled against the policy.
  Result<std::vector<PolicyProvider>> providers() {
    std::vector<std::string> requested = args_.provider_order;
    if (requested.empty()) {
      QH_TRY_ASSIGN(saved, job_store_get_provider_order(store_, lease_.job_id));
      requested = saved.value_or(std::vector<std::string>{});
    }
    QH_TRY_ASSIGN(order, maint_run_effective_order(run_.policy, requested));
    // Only an explicit command-line order is saved, as the agent names of the settled order, so a
    // later run without --provider-order reuses it.
    if (!args_.provider_order.empty()) {
      std::vector<std::string> names;
      for (PolicyProvider p : order) names.emplace_back(agent_kind_name(maint_provider_agent(p)));
      QH_TRY_STATUS(job_store_set_provider_order(store_, lease_.job_id, names, clock_now_ms()));
    }
    return order;
  }

  Result<MaintenanceContract> contract_of(std::string base_sha, const std::vector<PolicyProvider>& order) const {
    const MaintenancePolicy& policy = run_.policy;
    // Only the first reproduction id is used, and every required check id must name a policy
    // command or the contract step fails.
    if (policy.reproduction_ids.empty()) return AppError("the policy names no reproduction command");
    MaintenanceContract c;
    QH_TRY_ASSIGN(reproduction, policy_command_by_id(policy.commands, policy.reproduction_ids.front()));
    c.reproduction = std::move(reproduction);
    for (const std::string& id : policy.required_check_ids) {
      QH_TRY_ASSIGN(check, policy_command_by_id(policy.commands, id));
      c.checks.push_back(std::move(check));
    }
    QH_TRY_ASSIGN(digest, maintenance_policy_digest(policy));
    c.schema_version = 1;
    c.repository = policy.repository;
    c.base_sha = std::move(base_sha);
    c.issue.number = issue_.number;
    c.issue.title = issue_.title;
    c.issue.body = issue_.body;
    c.issue.body_truncated = false;
    c.issue.updated_at_ms = issue_.updated_at_ms;
    c.issue.revision_digest =
        maintenance_issue_digest(issue_.number, issue_.updated_at_ms, issue_.title, issue_.body);
    c.policy.revision = policy.revision;
    c.policy.digest = std::move(digest);
    c.allowed_paths = policy.allowed_paths;
    c.regression_test_paths = run_.intake.regression_test_paths;
    c.acceptance_criteria = run_.intake.acceptance_criteria;
    c.providers = order;
    c.budget = policy.budget;
    // One hand-over fewer than there are providers, capped at 255 to fit uint8_t and never above
    // the policy's budget: three providers and a budget of 5 give 2, and one provider gives 0.
    const size_t handoffs = order.empty() ? 0 : std::min<size_t>(order.size() - 1, 255);
    c.budget.max_handoffs = static_cast<uint8_t>(std::min<size_t>(c.budget.max_handoffs, handoffs));
    // The finished contract is checked against the policy, and a refusal fails the contract step.
    QH_TRY_STATUS(maintenance_contract_admit(c, policy));
    return c;
  }

  const RunArgs& args_;
  const MaintRunContext& run_;
  JobStore& store_;
  const JobLease& lease_;
  const GithubIssueSnapshot& issue_;
  const fs::path& workspace_;
  StopToken stop_;
  MaintRunOutcome& outcome_;
  // Set in go() from the reloaded record.
  JobRecord job_;
};

}  // namespace

std::string format_job_natural_key(uint64_t repository_id, uint64_t issue_number, std::string_view issue_digest,
                                   std::string_view policy_revision) {
  // Colon-joined: repository 42, issue 7, digest d and revision r give "42:7:d:r", so a new issue
  // or policy revision gives a different key.
  return fmt::format("{}:{}:{}:{}", repository_id, issue_number, issue_digest, policy_revision);
}

Result<MaintenanceCommand> policy_command_by_id(const std::vector<MaintenanceCommand>& commands, std::string_view id) {
  // The first command with the id wins when ids repeat.
  for (const MaintenanceCommand& c : commands) {
    if (c.id == id) return c;
  }
  return AppError(fmt::format("policy has no command {}", id));
}

fs::path maint_run_private_workspace(const fs::path& data_home, std::string_view repo, uint64_t issue_number) {
  // One workspace per repository and issue, shared by every revision of that issue.
  return data_home / "maintenance-work" / maintenance_repo_dir_name(repo) / std::to_string(issue_number);
}

Status maint_run_issue(const RunArgs& args, const MaintRunContext& run, JobStore& store,
                       const std::optional<std::string>& job_id, uint64_t issue_number, MaintRunOutcome& outcome) {
  const MaintenancePolicy& policy = run.policy;
  // 1. The issue as GitHub has it now.
  QH_TRY_ASSIGN(issue, github_issue_fetch(args.repo, issue_number, args.label));

  // 2. A label run leaves an issue alone once a job of it published.
  if (!args.job_id && !args.issue) {
    JobListFilter filter;
    filter.repository = args.repo;
    filter.issue_number = issue_number;
    QH_TRY_ASSIGN(page, job_store_list_jobs_page(store, kRunTenant, filter, JobPageRequest{std::nullopt, 1}));
    if (!page.jobs.empty() && page.jobs.front().state == JobState::Completed) {
      const JobRecord& done = page.jobs.front();
      outcome.job = done;
      outcome.skipped = fmt::format("already has a draft PR from {} ({}); run with --issue {} to start a new revision",
                                    done.job_id, done.pr_url.value_or("recorded"), issue_number);
      return {};
    }
  }

  // 3-4. The job of this revision of the issue.
  const std::string digest = maintenance_issue_digest(issue_number, issue.updated_at_ms, issue.title, issue.body);
  const std::string key = format_job_natural_key(policy.repository.id, issue_number, digest, policy.revision);
  JobRecord job;
  if (job_id) {
    QH_TRY_ASSIGN(found, job_store_get_checked(store, kRunTenant, *job_id));
    if (!found) return AppError(fmt::format("no job {}", *job_id));
    job = *std::move(found);
    // A named job is re-keyed when the issue or the policy has a new revision since it was keyed.
    if (job.natural_key != std::optional<std::string>(key)) {
      QH_TRY_ASSIGN(rekeyed, job_store_admit_issue_job(store, job.job_id, policy.repository.id, key, clock_now_ms()));
      job = std::move(rekeyed);
    }
  } else {
    JobCreateRequest request;
    request.tenant_id = std::string(kRunTenant);
    request.owner = "local-operator";
    request.repository_id = policy.repository.id;
    request.repository = args.repo;
    request.issue_number = issue_number;
    request.natural_key = key;
    request.issue_revision_digest = digest;
    request.policy_revision = policy.revision;
    request.branch = fmt::format("quillhart/issue-{}", issue_number);
    QH_TRY_ASSIGN(created, job_store_create_job(store, request, clock_now_ms()));
    job = std::move(created.job);
  }
  outcome.job = job;

  // 5. Only a queued or admitted job runs now.
  if (auto skip = maint_run_gate(job)) {
    outcome.skipped = std::move(skip);
    return {};
  }

  // 6. The workspace lock, held until the issue is done.
  const fs::path workspace =
      run.checkout ? *run.checkout : maint_run_private_workspace(run.data_home, args.repo, issue_number);
  QH_TRY_ASSIGN(lock, maintenance_workspace_lock(run.data_home, workspace));
  // No lock means another process holds the workspace: a skip, not an error.
  if (!lock) {
    outcome.skipped = fmt::format("{} is in use by another `maint run`", workspace.string());
    return {};
  }

  // 7. The job lease.
  auto lease = job_store_acquire_lease(store, kRunTenant, job.job_id, maintenance_worker_id_new(), clock_now_ms());
  if (!lease.ok()) {
    const JobStoreError* e = job_store_error_of(lease.error());
    if (e != nullptr && std::holds_alternative<JobStoreError::LeaseHeld>(e->value)) {
      outcome.skipped = "running in another `maint run` process";
      return {};
    }
    return std::move(lease).error();
  }

  // 8. The deadline and the keeper of the lease.
  StopToken stop = StopToken::with_flag();
  // The deadline is the policy's job timeout from now: 3600 seconds gives one hour. The keeper
  // gets the same stop flag.
  stop.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(policy.budget.job_timeout_seconds);
  LeaseKeeperSettings settings;
  settings.lease_ms = kJobLeaseMs;
  settings.check_interval = std::chrono::seconds(2);
  settings.renew_interval = std::chrono::seconds(30);
  // The keeper checks every 2 seconds and renews every 30 against kJobLeaseMs; it starts only once
  // the lease is held.
  QH_TRY_ASSIGN(keeper, job_lease_keeper_start(run.data_home, *lease, stop.own_flag, settings));

  // 9-13.
  Status ran = LeasedIssueRun(args, run, store, *lease, issue, workspace, stop, outcome).go();

  // 14. A lease lost to recovery is reported as lost, never as this run's failure.
  const bool lost = job_lease_keeper_stop(keeper);
  if (!ran.ok()) {
    const JobStoreError* e = job_store_error_of(ran.error());
    if (lost || (e != nullptr && std::holds_alternative<JobStoreError::LeaseLost>(e->value))) {
      return AppError(fmt::format("this process lost {0} to recovery; see `quillhart maint get {0}`", job.job_id));
    }
    // Any other failure marks the job failed as Internal; a failure to mark it is only logged, and
    // the run's own error is returned.
    auto failed = fail_job_with_category(store, *lease, FailureCategory::Internal, ran.error().to_string());
    if (!failed.ok()) {
      QH_LOG_DEBUG("job {} not marked failed: {}", job.job_id, failed.error().to_string());
    }
    return ran;
  }
  return {};
}

}  // namespace qh
