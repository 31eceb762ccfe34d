#include "maintenance/job_store/job_model.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "maintenance/job_debug.h"

namespace qh {
namespace {

constexpr int kStates = 18;

std::string text(JobState s) { return std::string(job_state_display(s)); }

TEST(JobModel, EveryPairOfStatesFollowsTheTransitionTable) {
  // Written out from the table the state machine is defined by, by text.
  const std::string stops = " failed cancelled timed_out blocked";
  const std::map<std::string, std::string> allowed = {
      {"queued", "admitted failed cancelled blocked"},
      {"admitted", "claimed failed cancelled blocked"},
      {"claimed", "preparing waiting_for_provider opening_pr" + stops},
      {"preparing", "reproducing" + stops},
      {"reproducing", "running" + stops},
      {"running", "waiting_for_provider limit_detected checking" + stops},
      {"waiting_for_provider", "queued failed cancelled"},
      {"limit_detected", "waiting_for_provider handing_off" + stops},
      {"handing_off", "waiting_for_provider resumed" + stops},
      {"resumed", "waiting_for_provider limit_detected checking" + stops},
      {"checking", "evidence_generating" + stops},
      {"evidence_generating", "opening_pr" + stops},
      {"opening_pr", "completed" + stops},
      {"completed", ""},
      {"failed", "queued"},
      {"cancelled", "queued"},
      {"timed_out", "queued"},
      {"blocked", "queued cancelled"},
  };
  int allowed_count = 0;
  for (int f = 0; f < kStates; ++f) {
    const JobState from = static_cast<JobState>(f);
    ASSERT_TRUE(allowed.count(text(from))) << text(from);
    std::set<std::string> targets;
    std::string word;
    for (char c : allowed.at(text(from)) + " ") {
      if (c == ' ') {
        if (!word.empty()) targets.insert(word);
        word.clear();
      } else {
        word += c;
      }
    }
    for (int t = 0; t < kStates; ++t) {
      const JobState to = static_cast<JobState>(t);
      const Status check = job_state_check_transition(from, to);
      if (targets.count(text(to))) {
        ++allowed_count;
        EXPECT_TRUE(check.ok()) << text(from) << " -> " << text(to);
      } else {
        ASSERT_FALSE(check.ok()) << text(from) << " -> " << text(to);
        EXPECT_EQ(check.error().to_string(), "a job cannot move from " + text(from) + " to " + text(to));
        const JobStoreError* e = job_store_error_of(check.error());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(job_store_error_debug(*e),
                  "InvalidTransition { from: " + std::string(job_state_debug(from)) + ", to: " +
                      std::string(job_state_debug(to)) + " }");
      }
    }
  }
  EXPECT_EQ(allowed_count, 74);
}

TEST(JobModel, TextFormsReadBackExactly) {
  for (int i = 0; i < kStates; ++i) {
    const JobState s = static_cast<JobState>(i);
    EXPECT_EQ(job_state_parse(job_state_display(s)), s);
  }
  for (const char* refused : {"Queued", "queued ", "", "Running", "waiting-for-provider"}) {
    EXPECT_EQ(job_state_parse(refused), std::nullopt) << refused;
  }
  for (int i = 0; i < 7; ++i) {
    const auto kind = static_cast<JobEventKind>(i);
    EXPECT_EQ(job_event_kind_parse(job_event_kind_text(kind)), kind);
    const auto outcome = static_cast<AttemptOutcome>(i);
    EXPECT_EQ(attempt_outcome_parse(attempt_outcome_text(outcome)), outcome);
  }
  EXPECT_EQ(job_event_kind_text(JobEventKind::CancelRequested), "cancel_requested");
  EXPECT_EQ(job_event_kind_parse("Note"), std::nullopt);
  for (int i = 0; i < 21; ++i) {
    const auto c = static_cast<FailureCategory>(i);
    EXPECT_EQ(failure_category_parse(failure_category_text(c)), c);
  }
  EXPECT_EQ(failure_category_text(FailureCategory::PrCreationFailure), "pr_creation_failure");
  EXPECT_EQ(cancellation_text(Cancellation::NotRequested), "not_requested");
}

TEST(JobModel, StateGroups) {
  int resting = 0, running = 0, active = 0;
  for (int i = 0; i < kStates; ++i) {
    const JobState s = static_cast<JobState>(i);
    resting += job_state_is_resting(s);
    running += job_state_is_running(s);
    active += job_state_is_active(s);
    EXPECT_NE(job_state_is_resting(s), job_state_is_active(s)) << text(s);
  }
  EXPECT_EQ(resting, 6);
  EXPECT_EQ(running, 10);
  EXPECT_EQ(active, 12);
  EXPECT_TRUE(job_state_is_resting(JobState::WaitingForProvider));
  EXPECT_FALSE(job_state_is_running(JobState::Queued));
  EXPECT_TRUE(job_state_is_running(JobState::OpeningPr));
}

TEST(JobModel, RemediationCarriesTheCategoryAdvice) {
  struct JobModelCase {
    std::optional<FailureCategory> category;
    bool retry_safe;
    std::string action;
  };
  const JobModelCase cases[] = {
      {FailureCategory::Authentication, false, "Run `gh auth login`, then retry the job."},
      {FailureCategory::GitOperation, true, "Retry the job; check `git` and network access if it repeats."},
      {FailureCategory::Interrupted, true, "Retry the job with `quillhart maint retry <job>`."},
      {FailureCategory::EvidenceFailure, false,
       "Read `quillhart maint events <job>` and the partial evidence, then report the failure."},
      {FailureCategory::JobTimeout, true,
       "Retry the job, or raise jobTimeoutSeconds in the policy if it keeps timing out."},
      {std::nullopt, false, "Read the job events, then retry or cancel the job."},
  };
  for (const JobModelCase& c : cases) {
    const JobFailure f = failure_category_remediation(c.category, "detail text");
    EXPECT_EQ(f.category, c.category);
    EXPECT_EQ(f.detail, "detail text");
    EXPECT_EQ(f.retry_safe, c.retry_safe);
    EXPECT_EQ(f.action, c.action);
  }
}

TEST(JobModel, NaturalKeyParse) {
  struct JobModelCase {
    std::string key;
    std::string error;  // empty: parses
    uint64_t repository_id = 0;
    uint64_t issue = 0;
    std::string digest{};
    std::string revision{};
  };
  const JobModelCase cases[] = {
      {"12:34:abc:rev:with:colons", "", 12, 34, "abc", "rev:with:colons"},
      {"+12:34::", "", 12, 34, "", ""},
      {"0:18446744073709551615:d:r", "", 0, 18446744073709551615ull, "d", "r"},
      {"12:34:abc", "natural key must be repo_id:issue:revision_digest:policy_revision"},
      {"", "natural key must be repo_id:issue:revision_digest:policy_revision"},
      {"x:34:abc:rev", "invalid digit found in string"},
      {"::abc:rev", "cannot parse integer from empty string"},
      {"12:-3:abc:rev", "invalid digit found in string"},
      {"+:3:abc:rev", "invalid digit found in string"},
      {"12: 3:abc:rev", "invalid digit found in string"},
      {"18446744073709551616:3:a:b", "number too large to fit in target type"},
  };
  for (const JobModelCase& c : cases) {
    auto parsed = job_natural_key_parse(c.key);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok()) << c.key;
      EXPECT_EQ(parsed.error().to_string(), c.error) << c.key;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.key << ": " << parsed.error().to_string();
    EXPECT_EQ(parsed->repository_id, c.repository_id);
    EXPECT_EQ(parsed->issue_number, c.issue);
    EXPECT_EQ(parsed->issue_revision_digest, c.digest);
    EXPECT_EQ(parsed->policy_revision, c.revision);
  }
  EXPECT_EQ(job_natural_key_format(12, 34, "abc", "v1"), "12:34:abc:v1");
}

TEST(JobModel, StoreErrorsKeepTheirKindInsideTheErrorValue) {
  const std::pair<JobStoreError, const char*> cases[] = {
      {{JobStoreError::NotFound{}}, "job not found"},
      {{JobStoreError::IdempotencyConflict{"job-0123456789abcdef"}},
       "the idempotency key is already used by job job-0123456789abcdef for a different request"},
      {{JobStoreError::InvalidTransition{JobState::Completed, JobState::Queued}},
       "a job cannot move from completed to queued"},
      {{JobStoreError::LeaseHeld{}}, "another process is running this job"},
      {{JobStoreError::LeaseLost{}}, "this process no longer holds the job"},
      {{JobStoreError::Running{}}, "the job is running; cancel it before retrying"},
      {{JobStoreError::RetryLimit{5}}, "the job already used its 5 attempts"},
      {{JobStoreError::NotActionable{JobState::Completed}}, "the job is completed"},
      {{JobStoreError::TenantMismatch{}}, "the branch's draft PR belongs to another tenant"},
  };
  for (const auto& [error, message] : cases) {
    AppError e = job_store_error(error);
    e.context("maint get");
    EXPECT_EQ(e.to_string(), std::string("maint get: ") + message);
    const JobStoreError* kind = job_store_error_of(e);
    ASSERT_NE(kind, nullptr) << message;
    EXPECT_EQ(kind->value.index(), error.value.index());
  }
  EXPECT_EQ(job_store_error_of(AppError("job not found")), nullptr);
}

}  // namespace
}  // namespace qh
