#include "maintenance/job_debug.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(JobDebug, EnumeratorNames) {
  EXPECT_EQ(job_state_debug(static_cast<JobState>(6)), "WaitingForProvider");
  EXPECT_EQ(job_state_debug(JobState::EvidenceGenerating), "EvidenceGenerating");
  EXPECT_EQ(job_state_debug(JobState::Blocked), "Blocked");
  EXPECT_EQ(deny_reason_debug(DenyReason::PermissionDenied), "PermissionDenied");
  EXPECT_EQ(deny_reason_debug(DenyReason::PermissionError), "PermissionError");
}

TEST(JobDebug, StoreErrorForms) {
  const std::pair<JobStoreError, const char*> cases[] = {
      {{JobStoreError::NotFound{}}, "NotFound"},
      {{JobStoreError::IdempotencyConflict{"job-\"1\""}}, R"(IdempotencyConflict { existing_job_id: "job-\"1\"" })"},
      {{JobStoreError::InvalidTransition{JobState::Queued, JobState::WaitingForProvider}},
       "InvalidTransition { from: Queued, to: WaitingForProvider }"},
      {{JobStoreError::RetryLimit{3}}, "RetryLimit { max_attempts: 3 }"},
      {{JobStoreError::NotActionable{JobState::Completed}}, "NotActionable { state: Completed }"},
      {{JobStoreError::TenantMismatch{}}, "TenantMismatch"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(job_store_error_debug(err), text);
}

TEST(JobDebug, AdmissionDecisionForms) {
  EXPECT_EQ(debug_admission_decision({DenyReason::MissingLabel}), "Deny(MissingLabel)");
  AdmittedMaintenanceJob job{"acme/w", 4, "dev", "qh", "Fix it", "line1\nline2"};
  EXPECT_EQ(debug_admission_decision({job}),
            R"(Admit(AdmittedMaintenanceJob { repository: "acme/w", number: 4, actor: "dev", label: "qh", )"
            R"(title: "Fix it", body: "line1\nline2" }))");
}

}  // namespace
}  // namespace qh
