#pragma once
// The maintenance job model as the job store reads it: jobs, their attempts,
// their pull-request rows, and the store's own error and admission values.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "maintenance/deny_reason.h"
#include "maintenance/job_state.h"

namespace qh {

// Why a job failed, in the order of the stored indexes.
enum class FailureCategory : uint8_t {
  Authentication, Authorization, TenantIsolation, RepositoryAccess, GitOperation, MergeConflict,
  ProviderInstallation, ProviderAuthentication, ProviderLimit, ProviderTimeout, ProviderFailure,
  Network, ChecksFailure, EvidenceFailure, PrCreationFailure, Configuration, Internal,
  ReproductionNotFailing, PolicyViolation, Interrupted, JobTimeout,
};

// How one provider attempt ended, in the order of the stored indexes.
enum class AttemptOutcome : uint8_t { Running, Completed, Limited, Failed, TimedOut, Cancelled, Interrupted };

// What a row of a job's event history records.
enum class JobEventKind : uint8_t { Created, Transition, CancelRequested, Retry, Recovered, Migrated, Note };

// Whether cancellation of a job was asked for, in the order of the stored values.
enum class Cancellation : uint8_t { NotRequested, Requested, Cancelled };

struct JobFailure {
  std::optional<FailureCategory> category;
  std::string detail;
  bool retry_safe = false;
  std::string action;  // the recommended next action
};

// A job paused because its provider reached a limit.
struct ProviderWait {
  std::string category;
  std::string how_to_resume;
  std::string limited_provider;
  bool max_handoffs_reached = false;
  std::optional<int64_t> resets_at_ms;
  std::vector<std::string> skipped;
};

struct JobOutcome {
  std::vector<std::string> checks_failed;
  std::vector<std::string> checks_passed;
  std::optional<std::string> evidence_ref;
  std::optional<std::string> evidence_sha256;
  std::optional<std::string> failed_step;
  bool handoff_occurred = false;
  uint32_t handoffs = 0;
  bool pr_created = false;
  std::optional<std::string> pr_url;
  std::vector<std::string> providers;
  bool succeeded = false;
  std::string summary;
  std::optional<ProviderWait> waiting;
};

// One job as loaded from its row: the stored columns in table order, then
// what is derived from them.
struct JobRecord {
  std::string job_id;
  std::string tenant_id;
  std::string owner;
  uint64_t repository_id = 0;
  std::string repository;  // owner/name
  uint64_t issue_number = 0;
  std::optional<std::string> natural_key;  // repo_id:issue:revision_digest:policy_revision
  std::optional<std::string> issue_revision_digest;
  std::optional<std::string> policy_revision;
  JobState state = JobState::Queued;
  std::optional<std::string> current_provider;
  std::optional<std::string> branch;
  std::optional<std::string> base_sha;
  std::optional<std::string> head_sha;
  std::optional<std::string> evidence_ref;
  std::optional<std::string> evidence_sha256;
  std::optional<std::string> pr_url;
  std::optional<JobFailure> failure;
  uint32_t attempt_number = 0;
  uint32_t handoff_count = 0;
  std::optional<int64_t> cancel_requested_at_ms;
  std::optional<std::string> cancel_requested_by;
  std::optional<std::string> lease_owner;
  std::optional<int64_t> lease_expires_at_ms;
  std::optional<int64_t> deadline_ms;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  std::optional<JobOutcome> outcome;
  Cancellation cancellation = Cancellation::NotRequested;  // derived on load, never stored
};

struct JobAttemptRow {
  uint32_t attempt_number = 0;
  uint32_t turn = 0;
  std::string provider;
  std::optional<std::string> cli_version;
  std::optional<std::string> session_ref;
  int64_t started_at_ms = 0;
  std::optional<int64_t> finished_at_ms;
  AttemptOutcome outcome = AttemptOutcome::Running;
  std::optional<FailureCategory> failure_category;
  std::string detail;
  std::optional<std::string> provider_outcome;
  std::optional<int64_t> resets_at_ms;
};

struct JobPrRow {
  uint64_t repository_id = 0;
  std::string branch;
  std::string tenant_id;
  std::string url;
  std::string head_sha;
  std::string first_job_id;
  std::string last_job_id;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
};

// The job store's own errors.
struct JobStoreError {
  struct NotFound {};
  struct IdempotencyConflict { std::string existing_job_id; };
  struct InvalidTransition { JobState from; JobState to; };
  struct LeaseHeld {};
  struct LeaseLost {};
  struct Running {};
  struct RetryLimit { uint32_t max_attempts = 0; };
  struct NotActionable { JobState state; };
  struct TenantMismatch {};
  std::variant<NotFound, IdempotencyConflict, InvalidTransition, LeaseHeld, LeaseLost, Running, RetryLimit,
               NotActionable, TenantMismatch>
      value;
};

struct AdmittedMaintenanceJob {
  std::string repository;
  int64_t number = 0;
  std::string actor;
  std::string label;
  std::string title;
  std::string body;
};

// Whether a labelled issue was admitted as a maintenance job.
struct AdmissionDecision {
  std::variant<AdmittedMaintenanceJob, DenyReason> value;
};

}  // namespace qh
