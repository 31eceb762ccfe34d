/*
 * Gives the job model's enumerations their stored text forms and holds the state machine's rules.
 * States, event kinds, failure categories, attempt outcomes and cancellation each map to a table
 * indexed by the enumerator's value; parsing searches the table for an exact match and casts the
 * index back, so table order must match enumeration order. Failure categories also carry a
 * retry-safe flag and a remediation that failure_category_remediation copies onto a JobFailure.
 * Allowed transitions are a bitmask per state, checked by job_state_check_transition, and
 * structured JobStoreError values become AppErrors whose message is derived from the variant.
 */
#include "maintenance/job_store/job_model.h"

#include <array>
#include <fmt/format.h>

#include "core/overload.h"
#include "core/decimal_parse.h"

namespace qh {

namespace {

// Position is the JobState value: display indexes this array by the cast state and parse casts the
// found index back, so reordering either side breaks both directions.
constexpr std::array<std::string_view, 18> kStateTexts = {
    "queued",     "admitted",      "claimed",     "preparing", "reproducing", "running",
    "waiting_for_provider", "limit_detected", "handing_off", "resumed", "checking", "evidence_generating",
    "opening_pr", "completed", "failed", "cancelled", "timed_out", "blocked",
};

// The asserts check the count and that kAllJobStates runs in enumeration order; they do not check
// that each text names its state.
static_assert(kStateTexts.size() == kAllJobStates.size());
static_assert([] {
  for (size_t i = 0; i < kAllJobStates.size(); ++i) {
    if (static_cast<size_t>(kAllJobStates[i]) != i) return false;
  }
  return true;
}(), "kAllJobStates lists the states in enumeration order");

// Indexed by JobEventKind value, with no assert guarding the order, so a new kind must be added
// here at its enumerator's position.
constexpr std::array<std::string_view, 7> kEventKindTexts = {
    "created", "transition", "cancel_requested", "retry", "recovered", "migrated", "note",
};

struct CategoryRow {
  std::string_view text;
  bool retry_safe;
  std::string_view action;
};

// Indexed by FailureCategory value; retry_safe and action are copied onto a failure by
// failure_category_remediation.
constexpr std::array<CategoryRow, 21> kCategories = {{
    {"authentication", false, "Run `gh auth login`, then retry the job."},
    {"authorization", false, "Have a collaborator with write access apply the label, then run again."},
    {"tenant_isolation", false, "Use a credential bound to the tenant that owns this job."},
    {"repository_access", false, "Check that `gh` can read and push to the repository, then retry."},
    {"git_operation", true, "Retry the job; check `git` and network access if it repeats."},
    {"merge_conflict", false, "Resolve the conflict on the base branch, then retry."},
    {"provider_installation", false, "Install the provider CLI (see `quillhart doctor`), then retry."},
    {"provider_authentication", false, "Log in to the provider CLI, then retry the job."},
    {"provider_limit", true,
     "Wait for the provider limit to reset or add another authorized provider, then retry."},
    {"provider_timeout", true,
     "Retry the job, or raise attemptTimeoutSeconds in the policy if it keeps timing out."},
    {"provider_failure", true, "Read the job events, then retry the job."},
    {"network", true, "Check the network connection, then retry the job."},
    {"checks_failure", true, "Read the failing check in the evidence, then retry the job."},
    {"evidence_failure", false,
     "Read `quillhart maint events <job>` and the partial evidence, then report the failure."},
    {"pr_creation_failure", true,
     "Check `gh auth status` and push access; retry opens the draft PR without re-running the provider."},
    {"configuration", false, "Fix the enrollment policy or intake, then run again."},
    {"internal", false, "Read `quillhart maint events <job>`, then report the failure."},
    {"reproduction_not_failing", false,
     "Update the issue or the reproduction command so it fails on the base commit."},
    {"policy_violation", false, "Review the provider's changes; widen allowedPaths only if the change is intended."},
    {"interrupted", true, "Retry the job with `quillhart maint retry <job>`."},
    {"job_timeout", true, "Retry the job, or raise jobTimeoutSeconds in the policy if it keeps timing out."},
}};

// Used for a failure without a category; such a failure is never marked retry-safe.
constexpr std::string_view kNoCategoryAction = "Read the job events, then retry or cancel the job.";

constexpr std::array<std::string_view, 7> kAttemptOutcomeTexts = {
    "running", "completed", "limited", "failed", "timed_out", "cancelled", "interrupted",
};

constexpr std::array<std::string_view, 3> kCancellationTexts = {"not_requested", "requested", "cancelled"};

// Linear, exact and case-sensitive; the first equal text wins and its index is cast to E, so
// unknown text gives nullopt.
template <typename E, size_t N>
std::optional<E> parse_exact(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// One bit per state; 18 states fit in 32 bits, e.g. Failed at index 14 is 1 << 14.
constexpr uint32_t bit(JobState s) { return 1u << static_cast<unsigned>(s); }

// The four states every working state may fall into.
constexpr uint32_t kStops = bit(JobState::Failed) | bit(JobState::Cancelled) | bit(JobState::TimedOut) |
                            bit(JobState::Blocked);

// Allowed targets of each state, indexed by the state.
constexpr std::array<uint32_t, 18> kTransitions = {
    /* queued */ bit(JobState::Admitted) | bit(JobState::Failed) | bit(JobState::Cancelled) | bit(JobState::Blocked),
    /* admitted */ bit(JobState::Claimed) | bit(JobState::Failed) | bit(JobState::Cancelled) | bit(JobState::Blocked),
    /* claimed */ bit(JobState::Preparing) | bit(JobState::WaitingForProvider) | bit(JobState::OpeningPr) | kStops,
    /* preparing */ bit(JobState::Reproducing) | kStops,
    /* reproducing */ bit(JobState::Running) | kStops,
    /* running */ bit(JobState::WaitingForProvider) | bit(JobState::LimitDetected) | bit(JobState::Checking) | kStops,
    /* waiting_for_provider */ bit(JobState::Queued) | bit(JobState::Failed) | bit(JobState::Cancelled),
    /* limit_detected */ bit(JobState::WaitingForProvider) | bit(JobState::HandingOff) | kStops,
    /* handing_off */ bit(JobState::WaitingForProvider) | bit(JobState::Resumed) | kStops,
    /* resumed */ bit(JobState::WaitingForProvider) | bit(JobState::LimitDetected) | bit(JobState::Checking) | kStops,
    /* checking */ bit(JobState::EvidenceGenerating) | kStops,
    /* evidence_generating */ bit(JobState::OpeningPr) | kStops,
    /* opening_pr */ bit(JobState::Completed) | kStops,
    /* completed */ 0,
    /* failed */ bit(JobState::Queued),
    /* cancelled */ bit(JobState::Queued),
    /* timed_out */ bit(JobState::Queued),
    /* blocked */ bit(JobState::Queued) | bit(JobState::Cancelled),
};

}  // namespace

std::string_view job_state_display(JobState state) { return kStateTexts[static_cast<size_t>(state)]; }

std::optional<JobState> job_state_parse(std::string_view text) { return parse_exact<JobState>(kStateTexts, text); }

std::string_view job_event_kind_text(JobEventKind kind) { return kEventKindTexts[static_cast<size_t>(kind)]; }

std::optional<JobEventKind> job_event_kind_parse(std::string_view text) {
  return parse_exact<JobEventKind>(kEventKindTexts, text);
}

std::string_view failure_category_text(FailureCategory category) {
  return kCategories[static_cast<size_t>(category)].text;
}

// Needs its own loop because the category table holds rows rather than plain texts; matching and
// casting work as in parse_exact.
std::optional<FailureCategory> failure_category_parse(std::string_view text) {
  for (size_t i = 0; i < kCategories.size(); ++i) {
    if (kCategories[i].text == text) return static_cast<FailureCategory>(i);
  }
  return std::nullopt;
}

std::string_view attempt_outcome_text(AttemptOutcome outcome) {
  return kAttemptOutcomeTexts[static_cast<size_t>(outcome)];
}

std::optional<AttemptOutcome> attempt_outcome_parse(std::string_view text) {
  return parse_exact<AttemptOutcome>(kAttemptOutcomeTexts, text);
}

std::string_view cancellation_text(Cancellation cancellation) {
  return kCancellationTexts[static_cast<size_t>(cancellation)];
}

// waiting_for_provider counts as resting, so moving into it gives up the lease like the terminal
// states do.
bool job_state_is_resting(JobState state) {
  switch (state) {
    case JobState::WaitingForProvider:
    case JobState::Completed:
    case JobState::Failed:
    case JobState::Cancelled:
    case JobState::TimedOut:
    case JobState::Blocked:
      return true;
    default:
      return false;
  }
}

// Running means neither resting nor still in queued or admitted.
bool job_state_is_running(JobState state) {
  return !job_state_is_resting(state) && state != JobState::Queued && state != JobState::Admitted;
}

// Queued and admitted jobs are active though not running.
bool job_state_is_active(JobState state) { return !job_state_is_resting(state); }

// Running (5) to checking (10): row 5 has bit 10 set, so it passes. Running to completed has no
// bit, giving InvalidTransition with the message "a job cannot move from running to completed".
Status job_state_check_transition(JobState from, JobState to) {
  if ((kTransitions[static_cast<size_t>(from)] & bit(to)) != 0) return ok_status();
  return job_store_error(JobStoreError{JobStoreError::InvalidTransition{from, to}});
}

// With a category, retry safety and action come from its table row; without one, retry_safe is
// false and the generic action is used.
JobFailure failure_category_remediation(std::optional<FailureCategory> category, std::string detail) {
  JobFailure failure;
  failure.category = category;
  failure.detail = std::move(detail);
  if (category) {
    const CategoryRow& row = kCategories[static_cast<size_t>(*category)];
    failure.retry_safe = row.retry_safe;
    failure.action = std::string(row.action);
  } else {
    failure.retry_safe = false;
    failure.action = std::string(kNoCategoryAction);
  }
  return failure;
}

// Joins the four fields with colons, e.g. 42, 7, "d", "p" give "42:7:d:p".
std::string job_natural_key_format(uint64_t repository_id, uint64_t issue_number, std::string_view digest,
                                   std::string_view policy_revision) {
  return fmt::format("{}:{}:{}:{}", repository_id, issue_number, digest, policy_revision);
}

Result<JobNaturalKey> job_natural_key_parse(std::string_view text) {
  std::string_view pieces[4];
  std::string_view rest = text;
  // Only the first three colons split; the policy revision keeps any further ones, so "42:7:d:p:q"
  // gives policy revision "p:q". A key with fewer than three colons is an error, and a colon
  // inside the digest cannot be told apart from a separator.
  for (int i = 0; i < 3; ++i) {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
      return AppError("natural key must be repo_id:issue:revision_digest:policy_revision");
    }
    pieces[i] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  pieces[3] = rest;
  JobNaturalKey key;
  // Repository id and issue number must parse as unsigned decimals; digest and policy revision are
  // taken as text without checks.
  QH_TRY_ASSIGN(repository_id, parse_u64_decimal_or_error(pieces[0]));
  QH_TRY_ASSIGN(issue_number, parse_u64_decimal_or_error(pieces[1]));
  key.repository_id = repository_id;
  key.issue_number = issue_number;
  key.issue_revision_digest = std::string(pieces[2]);
  key.policy_revision = std::string(pieces[3]);
  return key;
}

std::string job_store_error_message(const JobStoreError& error) {
  // Each JobStoreError alternative has its own message; the states in InvalidTransition and
  // NotActionable appear in their stored text forms.
  return std::visit(
      Overload{
          [](const JobStoreError::NotFound&) -> std::string { return "job not found"; },
          [](const JobStoreError::IdempotencyConflict& e) -> std::string {
            return fmt::format("the idempotency key is already used by job {} for a different request",
                               e.existing_job_id);
          },
          [](const JobStoreError::InvalidTransition& e) -> std::string {
            return fmt::format("a job cannot move from {} to {}", job_state_display(e.from), job_state_display(e.to));
          },
          [](const JobStoreError::LeaseHeld&) -> std::string { return "another process is running this job"; },
          [](const JobStoreError::LeaseLost&) -> std::string { return "this process no longer holds the job"; },
          [](const JobStoreError::Running&) -> std::string {
            return "the job is running; cancel it before retrying";
          },
          [](const JobStoreError::RetryLimit& e) -> std::string {
            return fmt::format("the job already used its {} attempts", e.max_attempts);
          },
          [](const JobStoreError::NotActionable& e) -> std::string {
            return fmt::format("the job is {}", job_state_display(e.state));
          },
          [](const JobStoreError::TenantMismatch&) -> std::string {
            return "the branch's draft PR belongs to another tenant";
          },
      },
      error.value);
}

AppError job_store_error(JobStoreError error) {
  // The message is built before the error is moved into the payload, since the move would leave
  // nothing to describe.
  std::string message = job_store_error_message(error);
  return AppError(std::move(message)).with_payload(std::move(error));
}

// Lets callers get back the structured error that job_store_error attached to an AppError, for
// example to tell LeaseLost from other failures.
const JobStoreError* job_store_error_of(const AppError& error) { return error.payload<JobStoreError>(); }

}  // namespace qh
