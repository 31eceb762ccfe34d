#pragma once
// Diagnostic forms of the job store's error and admission values, as they
// appear in messages such as "issue #{} was not admitted: {}".

#include <string>

#include "core/text.h"
#include "maintenance/job_records.h"

namespace qh {

// `NotFound`, `IdempotencyConflict { existing_job_id: "job-1" }`, ...
std::string job_store_error_debug(const JobStoreError& error);
// `Deny(MissingLabel)`, `Admit(AdmittedMaintenanceJob { repository: "a/b", ... })`.
std::string debug_admission_decision(const AdmissionDecision& decision);

}  // namespace qh
