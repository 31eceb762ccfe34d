// partial.json byte for byte, its tails and redaction, and the one write per
// attempt.

#include <gtest/gtest.h>

#include <fstream>

#include "core/text.h"
#include "maintenance/job/partial_evidence.h"
#include "maintenance/job_store/job_attempts.h"
#include "maintenance/job_store/job_store_fixture.h"
#include "maintenance/policy/policy_fixture.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

class PartialEvidenceTest : public JobStoreTest {
 protected:
  void SetUp() override {
    JobStoreTest::SetUp();
    job_ = create();
    l_ = lease(job_);
    move_to(l_, JobState::Reproducing);
    ctx_.lease = l_;
    ctx_.store = &store();
    ctx_.job_id = job_.job_id;
    ctx_.data_home = home();
    ctx_.evidence_dir = home() / "maintenance-evidence" / job_.job_id;
    run_.job_id = job_.job_id;
    run_.job_attempt = 2;
    run_.state = JobState::Running;
  }
  JobRecord job_;
  JobLease l_;
  MaintenanceRunContext ctx_;
  JobRunState run_;
};

TEST_F(PartialEvidenceTest, WritesTheRecordByteForByte) {
  // A row of an earlier attempt, which must not appear.
  ASSERT_TRUE(job_store_begin_attempt_turn(store(), l_, 1, 1, "codex", kT0).ok());
  ASSERT_TRUE(job_store_begin_attempt_turn(store(), l_, 2, 1, "claude", kT0 + 5).ok());
  AttemptEnd end;
  end.outcome = AttemptOutcome::Limited;
  end.failure_category = FailureCategory::ProviderLimit;
  end.detail = "usage limit";
  end.cli_version = "claude 1.0";
  end.provider_outcome = "provider_limit";
  ASSERT_TRUE(job_store_finish_attempt_turn(store(), l_, 2, 1, end, kT0 + 9).ok());
  run_.steps = {{"claim", "job x", JobStepKind::Real, JobStepStatus::Pass},
                {"provider", "token ghp_0123456789abcdefghij0123456789abcdef", JobStepKind::Simulated,
                 JobStepStatus::Fail}};
  run_.checks_failed = {"unit"};
  CheckRun base;
  base.exit_code = 1;
  base.duration_ms = 15;
  base.stdout_text = "bug\n";
  run_.base_run = base;
  ProviderWait wait;
  wait.category = "provider_limit";
  wait.how_to_resume = "quillhart maint retry x";
  wait.limited_provider = "claude";
  wait.skipped = {"codex already ran"};
  run_.wait = wait;
  StepFailure failure{"waiting", "handoff", JobState::WaitingForProvider, FailureCategory::ProviderLimit};
  auto ref = write_partial_evidence(ctx_, run_, failure);
  ASSERT_TRUE(ref.ok()) << ref.error().to_string();
  EXPECT_EQ(*ref, "maintenance-evidence/" + job_.job_id + "/attempt-2");
  const fs::path file = home() / *ref / "partial.json";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  std::ifstream in(file, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const std::string expected = R"({
  "attempt": 2,
  "checks_failed": [
    "unit"
  ],
  "checks_passed": [],
  "failure": {
    "category": "provider_limit",
    "detail": "waiting",
    "step": "handoff"
  },
  "final_state": "waiting_for_provider",
  "handoffs": [],
  "head_sha": null,
  "job_id": ")" + job_.job_id + R"(",
  "kind": "partial",
  "limitations": [
    "Partial record: the job stopped before its evidence was verified. It proves nothing about a fix."
  ],
  "provider_attempts": [
    {
      "attempt_number": 2,
      "cli_version": "claude 1.0",
      "detail": "usage limit",
      "failure_category": "provider_limit",
      "finished_at_ms": 1700000000009,
      "outcome": "limited",
      "provider": "claude",
      "provider_outcome": "provider_limit",
      "resets_at_ms": null,
      "session_ref": null,
      "started_at_ms": 1700000000005,
      "turn": 1
    }
  ],
  "reproduction_base": {
    "duration_ms": 15,
    "exit_code": 1,
    "stderr_tail": "",
    "stdout_tail": "bug"
  },
  "schema_version": 1,
  "steps": [
    {
      "detail": "job x",
      "kind": "real",
      "name": "claim",
      "status": "pass"
    },
    {
      "detail": "token [REDACTED]",
      "kind": "simulated",
      "name": "provider",
      "status": "fail"
    }
  ],
  "stopped_in": "running",
  "verified": false,
  "waiting": {
    "category": "provider_limit",
    "how_to_resume": "quillhart maint retry x",
    "limited_provider": "claude",
    "max_handoffs_reached": false,
    "resets_at_ms": null,
    "skipped": [
      "codex already ran"
    ]
  }
}
)";
  EXPECT_EQ(text, expected);

  // Written once: a second call fails and leaves the file alone.
  run_.checks_failed.clear();
  auto again = write_partial_evidence(ctx_, run_, failure);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "write partial.json");
  std::ifstream in2(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in2), {}), expected);
}

TEST_F(PartialEvidenceTest, AnAttemptStoppedEarlyHasNullsAndNoCategory) {
  StepFailure failure{"cancelled while preparing", "prepare", JobState::Cancelled, std::nullopt};
  auto text = partial_evidence_json(ctx_, run_, failure);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"category\": null"), std::string::npos);
  EXPECT_NE(text->find("\"reproduction_base\": null"), std::string::npos);
  EXPECT_NE(text->find("\"head_sha\": null"), std::string::npos);
  EXPECT_NE(text->find("\"waiting\": null"), std::string::npos);
  run_.job_attempt = 0;
  auto none = write_partial_evidence(ctx_, run_, failure);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "evidence needs an execution attempt");
}

TEST_F(PartialEvidenceTest, TailsKeepTheLastCharactersAfterRedaction) {
  EXPECT_EQ(tail_chars(std::string(5000, 'a') + "end").size(), 4000u);
  std::string wide;
  for (int i = 0; i < 4100; ++i) wide += "\xC3\xA9";
  const std::string tail = tail_chars(wide);
  EXPECT_EQ(tail.size(), 8000u);
  EXPECT_TRUE(is_valid_utf8(tail));
  CheckRun base;
  base.exit_code = 1;
  // The kept 4000 characters begin inside the token's value.
  base.stdout_text = std::string(100, 'x') + "\nGITHUB_TOKEN=ghp_" + std::string(36, 'A') + "\n" + std::string(3969, 'y');
  run_.base_run = base;
  auto text = partial_evidence_json(ctx_, run_, StepFailure{"x", "provider", JobState::Failed, std::nullopt});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("AAAA"), std::string::npos);
}

}  // namespace
}  // namespace qh::test
