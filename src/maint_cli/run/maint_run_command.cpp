/*
 * Implements `quillhart maint run`. It checks the arguments and any --checkout, reads and parses
 * the enrolled policy and intake, confirms the repository id and default branch through gh, checks
 * the provider order, opens the job store and expires stale leases, then builds a list of (job id,
 * issue) pairs. Every pair goes to maint_run_issue with the same MaintRunContext and store, and
 * the job is re-read afterwards so the report shows its stored state. Outcomes print as text as
 * each issue finishes, or as one JSON document at the end. The command fails if any outcome lacks
 * a Completed job.
 */
#include "maint_cli/run/maint_run_command.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <ostream>
#include <system_error>
#include <utility>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "maint_cli/json_output.h"
#include "maint_cli/jobs_command.h"
#include "maintenance/enrollment/enroll.h"
#include "maintenance/job_json.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_queries.h"
#include "maintenance/job_store/job_recovery.h"
#include "maintenance/job_store/job_store_db.h"
#include "maintenance/maint_provider.h"
#include "maintenance/policy/policy_json.h"
#include "maintenance/policy/provider_order.h"
#include "maintenance/process/gh_git_runners.h"
#include "maintenance/process/process_runner.h"
#include "process_group/git_command.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// The tenant passed to every job lookup in this file.
constexpr std::string_view kMaintRunTenant = "local";

nlohmann::json maint_run_step_json(const JobStep& step) {
  return {{"detail", step.detail},
          {"kind", job_step_kind_text(step.kind)},
          {"name", step.name},
          {"status", job_step_status_text(step.status)}};
}

// Gives JSON null rather than leaving the key out, so every result object carries the same keys.
nlohmann::json maint_run_optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Any status other than Pass or Fail prints as SKIP.
std::string_view maint_run_status_word(JobStepStatus status) {
  switch (status) {
    case JobStepStatus::Pass: return "PASS";
    case JobStepStatus::Fail: return "FAIL";
    default: return "SKIP";
  }
}

}  // namespace

// One issue must be named first. The checkout is then made canonical, which fails when it does not
// exist and resolves symlinks and `..`, so the containment test below compares real paths.
Result<fs::path> maint_run_checked_checkout(const RunArgs& args, const fs::path& data_home,
                                            uint64_t status_limit_secs) {
  if (!args.issue && !args.job_id) return AppError("--checkout runs one issue; pass --issue or --job-id");
  std::error_code ec;
  const fs::path checkout = fs::canonical(*args.checkout, ec);
  if (ec) {
    return AppError(ec.message()).context(fmt::format("--checkout {} does not exist", args.checkout->string()));
  }
  // If maintenance-work cannot be made canonical, for example because it does not exist yet,
  // inside stays false and only --allow-user-checkout lets the checkout through.
  const fs::path work = fs::canonical(data_home / "maintenance-work", ec);
  bool inside = false;
  if (!ec) {
    auto rel = checkout.lexically_relative(work);
    // With work /h/maintenance-work, checkout /h/maintenance-work/a/b gives a/b and counts as
    // inside, while /h/other gives ../other and counts as outside. The work directory itself gives
    // "." and counts as inside.
    inside = !rel.empty() && *rel.begin() != "..";
  }
  if (!inside && !args.allow_user_checkout) {
    return AppError(fmt::format(
        "--checkout {} is not a Quillhart workspace; the job creates a branch and commits there. Pass "
        "--allow-user-checkout to run it in your own checkout",
        args.checkout->string()));
  }
  // The pathspec excludes .quillhart, so files there never count as uncommitted changes.
  QH_TRY_ASSIGN(git, find_git().context("could not run git"));
  // A time-out is a failure to run git, naming git and the limit.
  auto status = tool_run_result(
      run_git_command(git, checkout, {"status", "--porcelain", "-uall", "--", ".", ":(exclude).quillhart"},
                      tool_limits(status_limit_secs, StopToken{}), {}, GitPathspecs::Native),
      "git", status_limit_secs);
  if (!status.ok()) {
    if (status.error().payload<ToolTimedOut>() == nullptr) return std::move(status).error();
    return std::move(status).error().context("could not run git");
  }
  // Any non-zero exit from git status is reported as "not a git checkout", whatever the cause.
  if (status->wait_status != 0) {
    return AppError(fmt::format("--checkout {} is not a git checkout", checkout.string()));
  }
  // Porcelain output lists one changed or untracked file per line, so any non-whitespace byte
  // means the tree is dirty. Output that is empty or all whitespace counts as clean.
  for (char c : status->out) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') {
      return AppError(
          fmt::format("--checkout {} has uncommitted changes; commit or stash them first", checkout.string()));
    }
  }
  return checkout;
}

// Each step line is padded as status (4), kind (10), name (14), then the detail. Without a job the
// text ends early with FAIL. Otherwise the result is PASS only when the job state is Completed.
std::string maint_run_outcome_text(const MaintRunOutcome& o) {
  std::string out = fmt::format("issue {}\n", o.issue_number);
  for (const JobStep& step : o.steps) {
    out += fmt::format("{:<4} {:<10} {:<14} {}\n", maint_run_status_word(step.status), job_step_kind_text(step.kind),
                       step.name, step.detail);
  }
  if (o.skipped) out += fmt::format("skipped: {}\n", *o.skipped);
  if (o.error) out += fmt::format("error: {}\n", *o.error);
  if (!o.job) return out + "result: FAIL (no job recorded)\n";
  const JobRecord& job = *o.job;
  out += fmt::format("job: {} ({})\n", job.job_id, job_state_display(job.state));
  if (job.pr_url) out += fmt::format("pr: {}\n", *job.pr_url);
  if (job.failure) {
    // A failure without a category prints "unknown".
    out += fmt::format("failure: {}: {}\n",
                       job.failure->category ? failure_category_text(*job.failure->category) : "unknown",
                       job.failure->detail);
    out += fmt::format("next: {}\n", job.failure->action);
  }
  out += job.state == JobState::Completed ? "result: PASS\n" : "result: FAIL\n";
  return out;
}

// Builds one object per outcome under "results", with null for an absent error, skip or job.
Status maint_run_print_json(std::ostream& out, const std::vector<MaintRunOutcome>& outcomes) {
  nlohmann::json results = nlohmann::json::array();
  for (const MaintRunOutcome& o : outcomes) {
    nlohmann::json steps = nlohmann::json::array();
    for (const JobStep& step : o.steps) steps.push_back(maint_run_step_json(step));
    results.push_back({{"error", maint_run_optional_text(o.error)},
                       {"issue_number", o.issue_number},
                       {"job", o.job ? job_to_json(*o.job) : nlohmann::json(nullptr)},
                       {"skipped", maint_run_optional_text(o.skipped)},
                       {"steps", std::move(steps)}});
  }
  return print_pretty_json(out, nlohmann::json{{"results", std::move(results)}});
}

// Steps run in a fixed order and the first failure returns before any job is touched. The order is
// arguments, checkout, enrollment files, GitHub identity, provider order and private directories,
// then the store.
Status maint_run_command(const RunArgs& args, CommandContext& ctx) {
  // 1-2. Arguments.
  const fs::path& home = ctx.data_home;
  // Only the first slash is looked at. "ab" gets the owner/name message, and "/b" or "a/" get the
  // "required" message, as does a blank label.
  const size_t slash = args.repo.find('/');
  if (slash == std::string::npos) return AppError("--repo must be owner/name");
  if (slash == 0 || slash + 1 == args.repo.size() || trim(args.label).empty()) {
    return AppError("--repo and --label are required");
  }
  MaintRunContext run;
  run.data_home = home;
  // 3. A checkout of the user's.
  if (args.checkout) {
    QH_TRY_ASSIGN(checkout, maint_run_checked_checkout(args, home));
    run.checkout = std::move(checkout);
  }
  // 4-7. The enrollment.
  const fs::path policy_path = args.policy.value_or(maintenance_repo_dir(home, args.repo) / "policy.json");
  const fs::path policy_dir = policy_path.has_parent_path() ? policy_path.parent_path() : fs::path(".");
  const fs::path intake_path = args.intake.value_or(policy_dir / "intake.json");
  auto policy_text = read_file_limited(policy_path, kMaxPolicyBytes, FinalLink::Follow);
  if (!policy_text.ok()) {
    return std::move(policy_text)
        .error()
        .context(fmt::format("read the controller policy at {} (enroll the repo before maint run)",
                             policy_path.string()));
  }
  QH_TRY_ASSIGN(policy, maintenance_policy_parse(*policy_text));
  // A policy for another repository is refused before any GitHub call is made.
  if (policy.repository.name != args.repo) {
    return AppError(fmt::format("policy repository is {}, not {}", policy.repository.name, args.repo));
  }
  auto intake_text = read_file_limited(intake_path, kMaxPolicyBytes, FinalLink::Follow);
  if (!intake_text.ok()) {
    return std::move(intake_text).error().context(fmt::format("read intake at {}", intake_path.string()));
  }
  QH_TRY_ASSIGN(intake, intake_parse(*intake_text));
  run.policy = std::move(policy);
  run.intake = std::move(intake);

  // 8-9. The repository as GitHub has it.
  QH_TRY_ASSIGN(github_id, gh_text({"api", "repos/" + args.repo, "--jq", ".id"}));
  // The id GitHub reports must equal the policy's pinned id as decimal text. The reported value is
  // escaped before it is put into the message.
  if (github_id != std::to_string(run.policy.repository.id)) {
    return AppError(
        fmt::format("GitHub repository id {} does not match the policy", escape_control_chars(github_id)));
  }
  QH_TRY_ASSIGN(default_branch, gh_text({"repo", "view", args.repo, "--json", "defaultBranchRef", "--jq",
                                         ".defaultBranchRef.name"}));
  run.default_branch = std::move(default_branch);

  // 10. The provider order is checked here and settled per issue.
  QH_TRY_ASSIGN(requested, parse_provider_order_args(args.provider_order));
  auto order = provider_order_parse(run.policy.providers, requested);
  if (!order.ok()) return std::move(order).error().context("--provider-order");

  // The work and evidence directories hold clones and evidence of private
  // repositories: private before anything is made in them.
  QH_TRY_STATUS(state_dir_ensure_private(home / "maintenance-work", false));
  QH_TRY_STATUS(state_dir_ensure_private(home / "maintenance-evidence", false));

  // 11. The store, and the jobs whose processes went away.
  QH_TRY_ASSIGN(store, job_store_open(home));
  // Stale leases are expired at the current time before any work is listed.
  QH_TRY_ASSIGN(expired, job_store_expire_leases(store, clock_now_ms()));
  for (const std::string& id : expired) {
    ctx.err << fmt::format("{0}: the process running it stopped; it stays blocked until `quillhart maint retry {0}`\n",
                           id);
  }

  // 12. The work list.
  std::vector<std::pair<std::optional<std::string>, uint64_t>> work;
  // A --job-id must exist, belong to --repo and, if --issue is also given, match it. The issue
  // number then comes from the stored job.
  if (args.job_id) {
    QH_TRY_ASSIGN(job, job_store_get_checked(store, kMaintRunTenant, *args.job_id));
    if (!job) return AppError(fmt::format("no job {}", *args.job_id));
    if (job->repository != args.repo) {
      return AppError(fmt::format("job {} belongs to {}, not {}", *args.job_id, job->repository, args.repo));
    }
    if (args.issue && *args.issue != job->issue_number) {
      return AppError(fmt::format("job {} is for issue #{}", *args.job_id, job->issue_number));
    }
    work.emplace_back(args.job_id, job->issue_number);
  } else if (args.issue) {
    // Issue 0 is refused here. On the --job-id path the number comes from the stored job instead.
    if (*args.issue == 0) return AppError("--issue must be a positive issue number");
    work.emplace_back(std::nullopt, *args.issue);
  } else {
    // At most 20 open issues with the label are listed. Entries that are not objects, or whose
    // number is missing or not an unsigned integer, are skipped silently.
    QH_TRY_ASSIGN(list, gh_json({"issue", "list", "--repo", args.repo, "--label", args.label, "--state", "open",
                                 "--limit", "20", "--json", "number"}));
    if (!list.is_array()) return AppError("issue list was not an array");
    for (const nlohmann::json& item : list) {
      if (!item.is_object()) continue;
      auto number = item.find("number");
      if (number != item.end() && number->is_number_unsigned()) work.emplace_back(std::nullopt, number->get<uint64_t>());
    }
    // An empty list is an error, so a run with no work never succeeds.
    if (work.empty()) return AppError(fmt::format("no open issues in {} are labeled {}", args.repo, args.label));
  }

  // 13-14. Each issue, reported.
  std::vector<MaintRunOutcome> outcomes;
  for (const auto& [job_id, issue] : work) {
    MaintRunOutcome outcome;
    outcome.issue_number = issue;
    // An error is kept on the outcome instead of being returned, so one failing issue does not
    // stop the rest of the list.
    Status ran = maint_run_issue(args, run, store, job_id, issue, outcome);
    if (!ran.ok()) outcome.error = ran.error().to_string();
    if (outcome.job) {
      // If the re-read fails or finds nothing, the outcome keeps the record maint_run_issue left
      // on it.
      auto again = job_store_get_checked(store, kMaintRunTenant, outcome.job->job_id);
      if (again.ok() && *again) outcome.job = **again;
    }
    // Text output is flushed after each issue so progress shows while later issues run. JSON
    // output is written only once, after all issues.
    if (!args.json) {
      ctx.out << maint_run_outcome_text(outcome);
      ctx.out.flush();
    }
    outcomes.push_back(std::move(outcome));
  }
  if (args.json) QH_TRY_STATUS(maint_run_print_json(ctx.out, outcomes));

  // 15.
  size_t unfinished = 0;
  // An outcome counts as unfinished when it has no job or its job is not Completed. For example,
  // three outcomes with one Completed, one Failed and one without a job give "2 of 3". This is
  // checked after the report, so the full output is printed even when the command fails.
  for (const MaintRunOutcome& o : outcomes) unfinished += !o.job || o.job->state != JobState::Completed;
  if (unfinished != 0) {
    return AppError(
        fmt::format("{} of {} maintenance jobs did not finish with a draft PR", unfinished, outcomes.size()));
  }
  return {};
}

}  // namespace qh
