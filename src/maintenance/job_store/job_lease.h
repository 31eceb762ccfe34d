#pragma once
// Leases and transitions: the one process that works on a job holds its
// lease (`lease_owner`, `lease_expires_at_ms`), and moves the job from state
// to state together with what it learnt, each move one write transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "maintenance/job_store/job_store_db.h"
#include "maintenance/job_records.h"

namespace qh {

inline constexpr int64_t kJobLeaseMs = 120000;

struct JobLease {
  std::string tenant_id;
  std::string job_id;
  std::string owner;
};

struct JobEvidence {
  std::string reference;  // relative to the data home
  std::optional<std::string> sha256;
};

// What changes together with a state. Absent members leave the job as it is.
struct JobTransition {
  // Absent: unchanged; set to a name or to nothing: replaced or cleared.
  std::optional<std::optional<std::string>> current_provider;
  std::optional<int64_t> deadline_ms;
  std::optional<JobFailure> failure;  // its detail is sanitised
  std::string event_detail;
  std::optional<std::string> branch;
  std::optional<std::string> base_sha;
  std::optional<std::string> head_sha;
  std::optional<JobEvidence> evidence;
  std::optional<JobOutcome> outcome;
  bool add_attempt = false;
  bool add_handoff = false;
};

// Takes the lease for `owner` (or renews it when the owner already has it).
Result<JobLease> job_store_acquire_lease(JobStore& store, std::string_view tenant_id, std::string_view job_id,
                                         std::string_view owner, int64_t now_ms);
// Moves the lease's expiry to `now_ms` + `lease_ms` while `lease` still
// holds the job; LeaseLost when no row changed. Whether a cancellation of
// the job was requested.
Result<bool> job_store_renew_lease(JobStore& store, const JobLease& lease, int64_t lease_ms, int64_t now_ms);
// The job, when the lease still belongs to its owner; LeaseLost otherwise.
// Runs inside the caller's write.
Result<JobRecord> job_store_load_leased_job(sqlite3* db, const JobLease& lease);
// A note from the lease holder.
Status job_store_append_leased_event(JobStore& store, const JobLease& lease, std::string_view detail, int64_t now_ms);
// Moves the job to `target` with the update; a resting target gives the lease
// back. Returns the job as stored.
Result<JobRecord> job_store_transition_job(JobStore& store, const JobLease& lease, JobState target,
                                           const JobTransition& update, int64_t now_ms);
// Gives the lease back without an event; nothing happens when another owner
// holds it by now.
Status job_store_release_lease(sqlite3* db, const JobLease& lease);

}  // namespace qh
