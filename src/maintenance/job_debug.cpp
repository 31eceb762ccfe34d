/*
 * Turns job store errors and admission decisions into debug text. Enum names come from fixed
 * tables indexed by the enumerator's underlying value. Variant values are dispatched through
 * std::visit with an Overload of one lambda per alternative, printing the alternative's name and,
 * where it has fields, a brace block of them. Strings go through debug_quoted, and states nested
 * in errors reuse job_state_debug.
 */
#include "maintenance/job_debug.h"

#include <array>

#include <fmt/format.h>

#include "core/overload.h"
#include "core/text.h"

namespace qh {

namespace {

// Entry i is the name of the JobState whose value is i, so the order must follow the enum's
// declaration: Queued at 0, Blocked at 17. A state added to the enum needs an entry at the same
// position, and the array size has to grow with it.
constexpr std::array<std::string_view, 18> kJobStates = {
    "Queued",     "Admitted",      "Claimed",          "Preparing",  "Reproducing", "Running",
    "WaitingForProvider", "LimitDetected", "HandingOff", "Resumed",    "Checking",    "EvidenceGenerating",
    "OpeningPr",  "Completed",     "Failed",           "Cancelled",  "TimedOut",    "Blocked",
};
// Indexed the same way by DenyReason's underlying value, so the order must follow that enum's
// enumerators.
constexpr std::array<std::string_view, 7> kDenyReasons = {
    "MissingActor",      "MissingLabel",        "IssueChanged",    "PermissionDenied",
    "PermissionMissing", "PermissionUncertain", "PermissionError",
};

}  // namespace

// No bounds check: the cast value is used directly as the array index.
std::string_view job_state_debug(JobState state) { return kJobStates[static_cast<size_t>(state)]; }
std::string_view deny_reason_debug(DenyReason reason) { return kDenyReasons[static_cast<size_t>(reason)]; }

std::string job_store_error_debug(const JobStoreError& error) {
  return std::visit(
      Overload{
          [](const JobStoreError::NotFound&) -> std::string { return "NotFound"; },
          [](const JobStoreError::IdempotencyConflict& e) -> std::string {
            // "{{" and "}}" are fmt escapes for literal braces. For existing_job_id job-1 this
            // yields `IdempotencyConflict { existing_job_id: "job-1" }`.
            return fmt::format("IdempotencyConflict {{ existing_job_id: {} }}", debug_quoted(e.existing_job_id));
          },
          [](const JobStoreError::InvalidTransition& e) -> std::string {
            return fmt::format("InvalidTransition {{ from: {}, to: {} }}", job_state_debug(e.from),
                               job_state_debug(e.to));
          },
          [](const JobStoreError::LeaseHeld&) -> std::string { return "LeaseHeld"; },
          [](const JobStoreError::LeaseLost&) -> std::string { return "LeaseLost"; },
          [](const JobStoreError::Running&) -> std::string { return "Running"; },
          [](const JobStoreError::RetryLimit& e) -> std::string {
            return fmt::format("RetryLimit {{ max_attempts: {} }}", e.max_attempts);
          },
          [](const JobStoreError::NotActionable& e) -> std::string {
            return fmt::format("NotActionable {{ state: {} }}", job_state_debug(e.state));
          },
          [](const JobStoreError::TenantMismatch&) -> std::string { return "TenantMismatch"; },
      },
      error.value);
}

std::string debug_admission_decision(const AdmissionDecision& decision) {
  // Deny is tested first. Otherwise the variant holds the admitted job, so the std::get below
  // cannot throw.
  if (const auto* reason = std::get_if<DenyReason>(&decision.value)) {
    return fmt::format("Deny({})", deny_reason_debug(*reason));
  }
  const auto& job = std::get<AdmittedMaintenanceJob>(decision.value);
  return fmt::format(
      "Admit(AdmittedMaintenanceJob {{ repository: {}, number: {}, actor: {}, label: {}, title: {}, body: {} }})",
      debug_quoted(job.repository), job.number, debug_quoted(job.actor), debug_quoted(job.label),
      debug_quoted(job.title), debug_quoted(job.body));
}

}  // namespace qh
