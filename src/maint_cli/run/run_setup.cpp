/*
 * Helpers that `maint run` uses around a job: building step records, moving a leased job to failed
 * with a category's remediation, bringing the private clone to origin's base branch, and building
 * one provider lane per provider. fail_admission_step combines the first two, logging the step
 * before attempting the store transition.
 */
#include "maint_cli/run/run_setup.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "adapters/install/agent_install.h"
#include "automations/runner/provider_lookup.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/process/gh_git_runners.h"
#include "maintenance/process/process_runner.h"
#include "maintenance/workspace/maintenance_workspace.h"

namespace qh {

namespace fs = std::filesystem;

// Every step made here is of kind Real.
JobStep job_step_new(std::string name, JobStepStatus status, std::string detail) {
  JobStep step;
  step.name = std::move(name);
  step.detail = std::move(detail);
  step.kind = JobStepKind::Real;
  step.status = status;
  return step;
}

Status fail_job_with_category(JobStore& store, const JobLease& lease, FailureCategory category, std::string detail) {
  JobTransition update;
  // The failure text and advice come from failure_category_remediation. Of the transition's
  // result, only an error is kept.
  update.failure = failure_category_remediation(category, std::move(detail));
  auto moved = job_store_transition_job(store, lease, JobState::Failed, update, clock_now_ms());
  if (!moved.ok()) return std::move(moved).error();
  return {};
}

Status fail_admission_step(JobStore& store, const JobLease& lease, std::vector<JobStep>& log, std::string_view step,
                           FailureCategory category, const AppError& error) {
  const std::string text = error.to_string();
  // The step goes into the log before the store call, so the log keeps it even when the transition
  // fails.
  log.push_back(job_step_new(std::string(step), JobStepStatus::Fail, text));
  return fail_job_with_category(store, lease, category, text);
}

Status refresh_private_clone(const std::string& repo, const fs::path& checkout, const std::string& base,
                             const fs::path& data_home, const StopToken& stop) {
  std::error_code ec;
  // The error code is ignored, so a path whose status cannot be read is treated as having no
  // clone, and a clone is attempted.
  if (!fs::is_directory(checkout / ".git", ec)) {
    QH_TRY_STATUS(create_private_dirs(checkout.parent_path()));
    ChildCommand gh = gh_command_in_dir(checkout.parent_path());
    gh.args({"repo", "clone", repo, checkout.string()});
    auto cloned = run_tool_timed(gh, kCloneLimitSecs, stop);
    if (!cloned.ok()) return std::move(cloned).error().context("could not clone the repository");
    if (cloned->wait_status != 0) {
      return AppError(fmt::format("gh repo clone failed: {}", escape_control_chars_by_line(utf8_lossy(cloned->err))));
    }
    // The configuration as gh wrote it: what the fetch below may trust.
    QH_TRY_STATUS(maintenance_workspace_save_git_config(data_home, checkout));
  }
  // The configuration is checked on every call, not only after a fresh clone. A changed
  // configuration stops the refresh before the fetch.
  QH_TRY_ASSIGN(config_kept, maintenance_workspace_git_config_unchanged(data_home, checkout));
  if (!config_kept) return AppError(std::string(kWorkspaceGitConfigChanged));
  QH_TRY_STATUS(run_git_checked(checkout, {"fetch", "origin", base}, kFetchLimitSecs, stop));
  const std::string remote_base = "origin/" + base;
  // The commands run in this order and stop at the first failure. checkout -f moves to origin's
  // base, reset --hard drops local changes, and clean -fd deletes untracked files and directories
  // except .quillhart. Because -x is not passed, clean keeps ignored files.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"checkout", "-f", remote_base},
                                               std::vector<std::string>{"reset", "--hard", remote_base},
                                               std::vector<std::string>{"clean", "-fd", "-e", ".quillhart"}}) {
    QH_TRY_STATUS(maintenance_git_run(checkout, args));
  }
  return {};
}

std::vector<ProviderLane> build_job_provider_lanes(const fs::path& data_home, const std::vector<MaintProvider>& order) {
  std::vector<ProviderLane> lanes;
  for (MaintProvider provider : order) {
    ProviderLane lane;
    lane.agent = maint_provider_agent(provider);
    if (auto install = locate_agent_install(data_home, lane.agent)) {
      lane.executable = install->binary_path;
      lane.installation = install->version;
    }
    // The lambda holds copies of data_home and the agent, so readiness is probed each time it is
    // called, not when the lane is built. It always returns a value.
    lane.readiness = [data_home, agent = lane.agent] {
      const MaintenanceReadiness found = provider_maintenance_readiness(data_home, agent);
      ProviderReadiness readiness;
      readiness.agent = agent;
      readiness.installed = found.installed;
      readiness.flags_accepted = found.engine_probe_ok;
      readiness.signed_in = found.authenticated;
      return std::optional<ProviderReadiness>(readiness);
    };
    lane.real = true;
    lanes.push_back(std::move(lane));
  }
  return lanes;
}

}  // namespace qh
