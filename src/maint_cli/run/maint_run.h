#pragma once
// One issue of a `maint run`: the job found or created for the issue's
// revision, gated by its state, the workspace lock and the job lease taken,
// the issue admitted, the providers settled, the workspace made ready, the
// policy resolved into the admitted contract, and the job handed to the
// driver.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "maintenance/job/run_context.h"
#include "maintenance/job_records.h"
#include "maintenance/job_store/job_store_db.h"
#include "maintenance/maint_args.h"
#include "maintenance/policy/policy_types.h"

namespace qh {

// What the command works out once for every issue of the run.
struct MaintRunContext {
  std::filesystem::path data_home;
  MaintenancePolicy policy;
  Intake intake;
  std::string default_branch;
  std::optional<std::filesystem::path> checkout;  // canonical, when --checkout was given
};

// How one issue of the run ended.
struct MaintRunOutcome {
  uint64_t issue_number = 0;
  std::optional<JobRecord> job;
  std::vector<JobStep> steps;
  std::optional<std::string> skipped;
  std::optional<std::string> error;
};

// "{repository id}:{issue}:{issue digest}:{policy revision}".
std::string format_job_natural_key(uint64_t repository_id, uint64_t issue_number, std::string_view issue_digest,
                                   std::string_view policy_revision);

// The policy command with exactly this id, else "policy has no command {id}".
Result<MaintenanceCommand> policy_command_by_id(const std::vector<MaintenanceCommand>& commands, std::string_view id);

// `maint-work/<owner>--<name>/<issue>` under the data home.
std::filesystem::path maint_run_private_workspace(const std::filesystem::path& data_home, std::string_view repo,
                                                  uint64_t issue_number);

// Runs one work-list pair, filling `outcome`. Failures recorded on the job
// (a failed step and a `failed` job) and skips are not errors; the error
// returned is one the job does not hold.
Status maint_run_issue(const RunArgs& args, const MaintRunContext& run, JobStore& store,
                       const std::optional<std::string>& job_id, uint64_t issue_number, MaintRunOutcome& outcome);

}  // namespace qh
