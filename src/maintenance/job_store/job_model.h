#pragma once
// The vocabulary of maintenance jobs: the text forms of states, event kinds,
// failure categories, attempt outcomes and cancellation (the one place they
// are spelled), the transitions allowed between states, the remediation shown
// for each failure category, the natural key of an admitted issue revision,
// and the job store's own errors as error values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "maintenance/job_records.h"

namespace qh {

// --- Text forms (what the store keeps and what messages and JSON show) -----

// Every state, in the order of the enumeration and of the stored indexes.
inline constexpr std::array<JobState, 18> kAllJobStates = {
    JobState::Queued,        JobState::Admitted,   JobState::Claimed,            JobState::Preparing,
    JobState::Reproducing,   JobState::Running,    JobState::WaitingForProvider, JobState::LimitDetected,
    JobState::HandingOff,    JobState::Resumed,    JobState::Checking,           JobState::EvidenceGenerating,
    JobState::OpeningPr,     JobState::Completed,  JobState::Failed,             JobState::Cancelled,
    JobState::TimedOut,      JobState::Blocked,
};

std::string_view job_state_display(JobState state);
// Exact, case-sensitive comparison with the eighteen text forms.
std::optional<JobState> job_state_parse(std::string_view text);
std::string_view job_event_kind_text(JobEventKind kind);
std::optional<JobEventKind> job_event_kind_parse(std::string_view text);
std::string_view failure_category_text(FailureCategory category);
std::optional<FailureCategory> failure_category_parse(std::string_view text);
std::string_view attempt_outcome_text(AttemptOutcome outcome);
std::optional<AttemptOutcome> attempt_outcome_parse(std::string_view text);
std::string_view cancellation_text(Cancellation cancellation);

// --- State groups -----------------------------------------------------------

// `waiting_for_provider` and the five final states: no lease is taken on them.
bool job_state_is_resting(JobState state);
// `claimed` through `opening_pr`, `waiting_for_provider` excluded: a process
// is working on the job.
bool job_state_is_running(JobState state);
// The running states plus `queued` and `admitted`.
bool job_state_is_active(JobState state);

// Success when the move is in the transition table; InvalidTransition
// otherwise (staying in the same state is never a transition).
Status job_state_check_transition(JobState from, JobState to);

// The failure carrying `detail` with the category's retry advice and
// recommended action (the fixed fallback for no category).
JobFailure failure_category_remediation(std::optional<FailureCategory> category, std::string detail);

// --- Natural key -------------------------------------------------------------

struct JobNaturalKey {
  uint64_t repository_id = 0;
  uint64_t issue_number = 0;
  std::string issue_revision_digest;
  std::string policy_revision;
};

// "{repository id}:{issue}:{revision digest}:{policy revision}".
std::string job_natural_key_format(uint64_t repository_id, uint64_t issue_number, std::string_view digest,
                                   std::string_view policy_revision);
// Splits at the first three colons (later ones stay in the policy revision).
Result<JobNaturalKey> job_natural_key_parse(std::string_view text);

// --- Store errors ------------------------------------------------------------

// "job not found", "a job cannot move from queued to completed", ...
std::string job_store_error_message(const JobStoreError& error);
// The error value carrying the store error, so callers can recognise it.
AppError job_store_error(JobStoreError error);
// The store error an error value carries, or nullptr.
const JobStoreError* job_store_error_of(const AppError& error);

}  // namespace qh
