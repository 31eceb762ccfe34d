#pragma once
// Diagnostic forms of the job store's error and admission values, as they
// appear in messages such as "issue #{} was not admitted: {}".

#include <string>

#include <string_view>

#include "core/text.h"
#include "maintenance/deny_reason.h"
#include "maintenance/job_state.h"
#include "maintenance/job_records.h"

namespace qh {

// "WaitingForProvider", "PermissionDenied": the enumerator names.
std::string_view job_state_debug(JobState state);
std::string_view deny_reason_debug(DenyReason reason);

// `NotFound`, `IdempotencyConflict { existing_job_id: "job-1" }`, ...
std::string job_store_error_debug(const JobStoreError& error);
// `Deny(MissingLabel)`, `Admit(AdmittedMaintenanceJob { repository: "a/b", ... })`.
std::string debug_admission_decision(const AdmissionDecision& decision);

}  // namespace qh
