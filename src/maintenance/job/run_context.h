#pragma once
// What a maintenance run works with: the context `maint run` hands the job
// driver (the job's lease and store, its workspace and evidence directory,
// the trusted policy and the admitted contract, the provider lanes, the stop
// signal) and the driver's running record of the job with its step log.
// Provider turns and handoffs read and extend both.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/agent_kind.h"
#include "maintenance/policy/contract.h"
#include "maintenance/policy/policy_types.h"
#include "maintenance/process/process_runner.h"
#include "maintenance/process/stop_signal.h"
#include "base/result.h"
#include "maintenance/job_store/job_lease.h"
#include "maintenance/job_store/job_store_db.h"
#include "maintenance/job_store/maintenance_claims.h"
#include "maintenance/job_records.h"

namespace qh {

// What a lane's readiness check found out about its agent.
struct ProviderReadiness {
  AgentKind agent = AgentKind::Claude;
  bool installed = false;
  bool flags_accepted = false;           // the program declares the flags engine turns need
  std::optional<bool> signed_in;         // nothing: unknown
  std::optional<int64_t> limited_until;  // Unix seconds
};

// One engine agent a job may use (a provider slot), with its readiness
// check (nothing when the agent cannot be checked) and the program its
// turns run.
struct ProviderLane {
  AgentKind agent = AgentKind::Claude;
  std::function<std::optional<ProviderReadiness>()> readiness;
  // The agent's program; nothing when it is not installed.
  std::optional<std::filesystem::path> executable{};
  // What the lane knows of the installation (its version line), stored on
  // every turn as its cli_version.
  std::string installation{};
  // False for a lane that stands in for the provider: its steps are
  // recorded as simulated.
  bool real = true;
};

struct MaintenanceRunContext {
  std::vector<ProviderLane> provider_lanes;  // in the contract's order
  JobLease lease;                            // every job-store write of the run is made under it
  JobStore* store = nullptr;
  // The claims tables; the job store's own connection when not set.
  sqlite3* claims = nullptr;
  std::string job_id;
  std::filesystem::path data_home;
  std::filesystem::path workspace;     // the job's checkout
  std::string branch;                  // the job branch
  std::filesystem::path evidence_dir;  // maintenance-evidence/<job id> under the data home
  std::string actor;                   // who applied the maintenance label
  MaintenancePolicy policy;            // trusted
  MaintenanceContract contract;        // admitted against the policy
  StopToken stop = StopToken::with_flag();
  int64_t started_at_ms = 0;  // the claim time

  sqlite3* claims_db() const { return claims != nullptr ? claims : (store != nullptr ? store->conn() : nullptr); }
};

enum class JobStepKind : uint8_t { Real, Simulated };
enum class JobStepStatus : uint8_t { Pass, Fail, Skip };

// "real" or "simulated".
std::string_view job_step_kind_text(JobStepKind kind);
// "pass", "fail" or "skip".
std::string_view job_step_status_text(JobStepStatus status);

struct JobStep {
  std::string name;
  std::string detail;
  JobStepKind kind = JobStepKind::Real;
  JobStepStatus status = JobStepStatus::Pass;
};

// A step's decision that the job ends here, in `target`.
struct StepFailure {
  std::string detail;  // already redacted
  std::string step;
  JobState target = JobState::Failed;
  std::optional<FailureCategory> category;
};

// What a step returns: nothing to go on, a failure that ends the job in
// its target state, or an error the driver categorises.
using StepOutcome = Result<std::optional<StepFailure>>;
inline StepOutcome step_continue() { return std::optional<StepFailure>(); }
inline StepOutcome step_stop(StepFailure failure) { return std::optional<StepFailure>(std::move(failure)); }

// The evidence of an attempt as the job records it.
struct RecordedEvidence {
  std::string reference;  // relative to the data home
  std::string digest;
};

struct JobRunState {
  std::optional<ProviderWait> wait;  // set by a step that stops to wait for a provider
  std::string job_id;
  std::vector<JobStep> steps;
  std::vector<uint64_t> durations;  // every controller command, in run order
  std::vector<std::string> providers;  // the agent of every turn, repeats kept
  std::vector<std::string> checks_passed;
  std::vector<std::string> checks_failed;
  std::optional<MaintenanceClaimKey> claim_key;
  std::optional<std::string> head_sha;  // the fixed head
  std::optional<std::string> branch;    // as the job records it (resume path)
  std::optional<RecordedEvidence> evidence;
  std::optional<std::string> pr_url;
  std::optional<CheckRun> base_run;            // the reproduction on the base commit
  std::optional<std::string> handoff_receipt;  // ledger receipt id of this run's handoff
  bool attempt_open = false;                   // the claim attempt waits for its result
  uint32_t attempt_number = 0;                 // of the claim attempt
  uint32_t job_attempt = 0;                    // the job's attempt number after `preparing`
  uint32_t handoffs = 0;
  bool resumed = false;  // picks up a job whose latest turn stopped at a limit
  JobState state = JobState::Admitted;
};

// Moves the job under the run's lease, at the current time, and keeps the
// new state in the run state.
Result<JobRecord> maintenance_job_transition(MaintenanceRunContext& ctx, JobRunState& run, JobState target,
                                             const JobTransition& transition);

void maintenance_job_record_step(JobRunState& run, std::string_view name, JobStepStatus status, JobStepKind kind,
                                 std::string detail);
// The same for a step the driver ran itself.
void maintenance_job_record_step_text(JobRunState& run, std::string_view name, JobStepStatus status,
                                      std::string_view detail);

}  // namespace qh
