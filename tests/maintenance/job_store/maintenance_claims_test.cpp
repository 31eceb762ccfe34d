/*
 * Tests the claim store API on the shared job-store fixture: key validation, claiming, and the
 * lifecycle of attempts under a claim. A claim must exist before maintenance_attempt_begin, and
 * only the claiming worker may begin an attempt, record its evidence or close it. Attempts are
 * numbered from 1 and start with an unknown result. A new attempt is refused while the last result
 * is unknown or once any attempt has succeeded. Reading also rejects stored rows that the table's
 * check constraints would normally keep out.
 */
#include "maintenance/job_store/maintenance_claims.h"

#include <gtest/gtest.h>

#include "maintenance/job_store/job_store_fixture.h"

namespace qh::test {
namespace {

using MaintenanceClaims = JobStoreTest;

// Both head lengths, 40 and 64 lowercase hex characters, are accepted, so the tests use one of
// each. Neither is all zeros, a value that begin refuses.
const std::string kClaimHead(40, '1');
const std::string kClaimHead64(64, '2');
const std::string kEvidence(64, 'e');
// Repository 7, issue 3, a digest of 64 'a' characters and policy version v1: the key claimed
// throughout these tests.
const MaintenanceClaimKey kKey{7, 3, std::string(64, 'a'), "v1"};
constexpr const char* kWorker = "maint-4242-0123456789ab";

TEST(MaintenanceClaimKeyRules, FirstFailingRuleInFieldOrder) {
  // Only the first broken field's message comes back; the first case breaks every field yet
  // reports only the repository ID. 9223372036854775808 is one past the largest signed 64-bit
  // integer, the most SQLite can store as an integer. The 63-character digest case has a valid
  // policy version, so the digest rule is what fails.
  const std::pair<MaintenanceClaimKey, std::string> cases[] = {
      {{0, 0, "x", ""}, "Repository ID must be positive"},
      {{9223372036854775808ull, 1, "x", ""}, "Repository ID must fit in SQLite"},
      {{1, 0, "x", ""}, "Issue number must be positive"},
      {{1, 9223372036854775808ull, "x", ""}, "Issue number must fit in SQLite"},
      {{1, 1, std::string(64, 'A'), ""}, "Issue digest must be lowercase SHA-256"},
      {{1, 1, std::string(63, 'a'), "v"}, "Issue digest must be lowercase SHA-256"},
      {{1, 1, std::string(64, 'a'), std::string(81, 'v')},
       "Policy version must contain 1–80 ASCII letters, digits, dots, underscores or hyphens"},
      {{1, 1, std::string(64, 'a'), "v 1"},
       "Policy version must contain 1–80 ASCII letters, digits, dots, underscores or hyphens"},
  };
  for (const auto& [key, message] : cases) {
    EXPECT_EQ(error_text(maintenance_claim_key_validate(key)), message);
  }
  // The upper bound itself passes. The policy version may contain upper-case letters, dots,
  // underscores and hyphens, unlike the digest, which must be lowercase.
  EXPECT_TRUE(maintenance_claim_key_validate({9223372036854775807ull, 1, std::string(64, 'a'), "V.1_a-b"}).ok());
}

TEST_F(MaintenanceClaims, ClaimOnceWhoeverAsks) {
  auto claim = maintenance_claim_insert(db(), kKey, kWorker, kT0);
  ASSERT_TRUE(claim.ok()) << claim.error().to_string();
  EXPECT_EQ(claim->worker_id, kWorker);
  EXPECT_EQ(claim->commit_sha, "");
  EXPECT_EQ(claim->claimed_at_ms, kT0);
  // A second claim of the same key is refused whether the same worker or another one asks.
  EXPECT_EQ(error_text(maintenance_claim_insert(db(), kKey, kWorker, kT0)), "This maintenance job is already claimed");
  EXPECT_EQ(error_text(maintenance_claim_insert(db(), kKey, "other", kT0)), "This maintenance job is already claimed");
  // The key is already claimed, yet the worker ID message comes back, so worker validation runs
  // before the duplicate check.
  EXPECT_EQ(error_text(maintenance_claim_insert(db(), kKey, "bad worker", kT0)),
            "Worker ID must contain 1–80 ASCII letters, digits, dots, underscores or hyphens");
  MaintenanceClaimKey other = kKey;
  other.issue_number = 4;
  // A different key is used so that the timestamp rule, not the duplicate rule, is what fails. The
  // later lookup of this key shows the refused insert stored nothing.
  EXPECT_EQ(error_text(maintenance_claim_insert(db(), other, kWorker, 0)), "Claim timestamp must be positive");
  EXPECT_TRUE((*maintenance_claim_get(db(), kKey)).has_value());
  EXPECT_FALSE((*maintenance_claim_get(db(), other)).has_value());
}

TEST_F(MaintenanceClaims, AttemptsFollowTheirSequence) {
  ASSERT_TRUE(maintenance_claim_insert(db(), kKey, kWorker, kT0).ok());
  // A new attempt starts as number 1 with an Uncertain result and publication intent set. Until a
  // result is recorded, no other attempt may begin.
  auto first = maintenance_attempt_begin(db(), kKey, kWorker, "v1", kClaimHead, kEvidence);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->attempt_number, 1u);
  EXPECT_EQ(first->result, MaintenanceAttemptResult::Uncertain);
  EXPECT_TRUE(first->publish_intent);
  EXPECT_EQ(error_text(maintenance_attempt_begin(db(), kKey, kWorker, "v1", kClaimHead, kEvidence)),
            "The previous attempt result is unknown; refusing another attempt");
  ASSERT_TRUE(maintenance_attempt_set_result(db(), kKey, kWorker, 1, MaintenanceAttemptResult::Failed).ok());
  // A result is written only once: setting it again is refused even with the same value. A closed
  // attempt's head and evidence can no longer change either.
  EXPECT_EQ(error_text(maintenance_attempt_set_result(db(), kKey, kWorker, 1, MaintenanceAttemptResult::Failed)),
            "A known attempt result cannot be replaced");
  EXPECT_EQ(error_text(maintenance_attempt_record_evidence(db(), kKey, kWorker, 1, kClaimHead, kEvidence)),
            "A known attempt keeps the commit it was closed with");
  // Numbering continues at 2 after the failed attempt, and the 64-character head is accepted.
  auto second = maintenance_attempt_begin(db(), kKey, kWorker, "v1", kClaimHead64, kEvidence);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->attempt_number, 2u);
  auto done = maintenance_attempt_set_result(db(), kKey, kWorker, 2, MaintenanceAttemptResult::Succeeded);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->result, MaintenanceAttemptResult::Succeeded);
  // After any success, begin refuses a new attempt even with a valid head and evidence.
  EXPECT_EQ(error_text(maintenance_attempt_begin(db(), kKey, kWorker, "v1", kClaimHead, kEvidence)),
            "This maintenance job already has a known successful attempt");
  auto listed = maintenance_attempts_list(db(), kKey);
  ASSERT_EQ(listed->size(), 2u);
  // Attempts are listed in number order, so attempt 1 comes first.
  EXPECT_EQ((*listed)[0].result, MaintenanceAttemptResult::Failed);
}

TEST_F(MaintenanceClaims, BeginRefusals) {
  // Before any claim exists, begin fails on the missing claim.
  EXPECT_EQ(error_text(maintenance_attempt_begin(db(), kKey, kWorker, "v1", kClaimHead, kEvidence)),
            "Maintenance job is not claimed");
  ASSERT_TRUE(maintenance_claim_insert(db(), kKey, kWorker, kT0).ok());
  // "V1" is well formed but differs from the claimed "v1", so the comparison is case-sensitive.
  // The empty revision fails its format rule instead. An all-zero head, upper-case letters and 41
  // characters are each refused as a head.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"other-worker", "v1", kClaimHead, kEvidence}, "Maintenance job is claimed by another worker"},
      {{kWorker, "V1", kClaimHead, kEvidence}, "Attempt policy revision must match the claimed policy version"},
      {{kWorker, "", kClaimHead, kEvidence},
       "Policy revision must contain 1–80 ASCII letters, digits, dots, underscores or hyphens"},
      {{kWorker, "v1", std::string(40, '0'), kEvidence}, "Head must be a complete lowercase Git object ID"},
      {{kWorker, "v1", std::string(40, 'A'), kEvidence}, "Head must be a complete lowercase Git object ID"},
      {{kWorker, "v1", std::string(41, '1'), kEvidence}, "Head must be a complete lowercase Git object ID"},
      {{kWorker, "v1", kClaimHead, std::string(64, 'E')}, "Evidence digest must be lowercase SHA-256"},
  };
  for (const auto& [a, message] : cases) {
    EXPECT_EQ(error_text(maintenance_attempt_begin(db(), kKey, a[0], a[1], a[2], a[3])), message);
  }
  // None of the refused begins stored an attempt.
  EXPECT_TRUE(maintenance_attempts_read(db(), kKey)->empty());
}

TEST_F(MaintenanceClaims, EvidencePinsTheClaimToItsCommit) {
  ASSERT_TRUE(maintenance_claim_insert(db(), kKey, kWorker, kT0).ok());
  ASSERT_TRUE(maintenance_attempt_begin(db(), kKey, kWorker, "v1", kClaimHead, kEvidence).ok());
  // Recording evidence on the open attempt replaces its head and evidence digest. It also copies
  // the head onto the claim's commit_sha.
  auto recorded = maintenance_attempt_record_evidence(db(), kKey, kWorker, 1, kClaimHead64, std::string(64, 'f'));
  ASSERT_TRUE(recorded.ok()) << recorded.error().to_string();
  EXPECT_EQ(recorded->head_sha, kClaimHead64);
  EXPECT_EQ((*maintenance_claim_get(db(), kKey))->commit_sha, kClaimHead64);
  // A worker other than the claimant is refused both for evidence and for results.
  EXPECT_EQ(error_text(maintenance_attempt_record_evidence(db(), kKey, "intruder", 1, kClaimHead, kEvidence)),
            "Maintenance job is claimed by another worker");
  EXPECT_EQ(error_text(maintenance_attempt_set_result(db(), kKey, "intruder", 1, MaintenanceAttemptResult::Failed)),
            "Maintenance job is claimed by another worker");
  // Attempt 2 was never begun, and 0 is refused by the attempt-number range check.
  EXPECT_EQ(error_text(maintenance_attempt_record_evidence(db(), kKey, kWorker, 2, kClaimHead, kEvidence)),
            "Attempt is not recorded");
  EXPECT_EQ(error_text(maintenance_attempt_set_result(db(), kKey, kWorker, 0, MaintenanceAttemptResult::Failed)),
            "Attempt number must be positive");
}

TEST_F(MaintenanceClaims, FailUncertainClosesOnlyTheOpenOne) {
  ASSERT_TRUE(maintenance_claim_insert(db(), kKey, kWorker, kT0).ok());
  // Attempts 1 and 2 are closed as failed; attempt 3 is then left open.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(maintenance_attempt_begin(db(), kKey, kWorker, "v1", kClaimHead, kEvidence).ok());
    ASSERT_TRUE(maintenance_attempt_set_result(db(), kKey, kWorker, static_cast<uint32_t>(i),
                                               MaintenanceAttemptResult::Failed)
                    .ok());
  }
  ASSERT_TRUE(maintenance_attempt_begin(db(), kKey, kWorker, "v1", kClaimHead, kEvidence).ok());
  // Returns how many open attempts it closed. That is 1 for attempt 3, then 0 once none is open,
  // and 0 for a key that has no claim.
  EXPECT_EQ(*maintenance_attempt_fail_uncertain(db(), kKey), 1);
  EXPECT_EQ(*maintenance_attempt_fail_uncertain(db(), kKey), 0);
  MaintenanceClaimKey none = kKey;
  none.issue_number = 99;
  EXPECT_EQ(*maintenance_attempt_fail_uncertain(db(), none), 0);
}

TEST_F(MaintenanceClaims, StoredRowsThatDoNotRead) {
  ASSERT_TRUE(maintenance_claim_insert(db(), kKey, kWorker, kT0).ok());
  ASSERT_TRUE(maintenance_attempt_begin(db(), kKey, kWorker, "v1", kClaimHead, kEvidence).ok());
  exec("PRAGMA ignore_check_constraints=ON");
  exec("UPDATE maintenance_attempts SET publish_intent='maybe'");
  EXPECT_EQ(error_text(maintenance_attempts_list(db(), kKey)), "Stored publication intent is not a local flag");
  // Each UPDATE also restores the column broken before it, so only one bad field is present at
  // each read.
  exec("UPDATE maintenance_attempts SET publish_intent='none', result='lost'");
  EXPECT_EQ(error_text(maintenance_attempts_list(db(), kKey)), "Stored attempt result is not a known state");
  // 4294967296 is one more than the largest 32-bit unsigned value, so it cannot be a valid attempt
  // number.
  exec("UPDATE maintenance_attempts SET result='failed', attempt_number=4294967296");
  EXPECT_EQ(error_text(maintenance_attempts_list(db(), kKey)), "Stored attempt number is invalid");
  // Turns constraint checking back on for the rest of the connection's use.
  exec("PRAGMA ignore_check_constraints=OFF");
}

}  // namespace
}  // namespace qh::test
