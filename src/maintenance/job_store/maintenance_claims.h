#pragma once
// Claims and publication attempts of maintenance runs, in the claims half of
// the job store. A claim says which worker took one exact revision of one
// issue under one policy version; its attempts, numbered from 1, say what
// happened to each try at publishing. An attempt starts `uncertain` and is
// closed once its external result is known, so a crashed or repeated run can
// never publish twice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct sqlite3;

namespace qh {

struct MaintenanceClaimKey {
  uint64_t repository_id = 0;
  uint64_t issue_number = 0;
  std::string admitted_issue_digest;  // lower-case SHA-256 of the admitted issue
  std::string policy_version;
};

struct MaintenanceClaim {
  MaintenanceClaimKey key;
  std::string worker_id;
  int64_t claimed_at_ms = 0;
  std::string commit_sha;  // empty until evidence is recorded
};

enum class MaintenanceAttemptResult : uint8_t { Uncertain, Succeeded, Failed };

struct MaintenanceAttempt {
  uint32_t attempt_number = 0;
  std::string policy_revision;
  bool publish_intent = false;  // stored as "requested" or "none"
  std::string head_sha;
  std::string evidence_digest;
  MaintenanceAttemptResult result = MaintenanceAttemptResult::Uncertain;
};

// "uncertain", "succeeded", "failed".
std::string_view maintenance_attempt_result_text(MaintenanceAttemptResult result);

// The key's first failing rule, checked in field order.
Status maintenance_claim_key_validate(const MaintenanceClaimKey& key);

Result<std::optional<MaintenanceClaim>> maintenance_claim_load(sqlite3* db, const MaintenanceClaimKey& key);
Result<std::optional<MaintenanceClaim>> maintenance_claim_get(sqlite3* db, const MaintenanceClaimKey& key);
// Every claim, oldest first; the first row that does not read fails.
Result<std::vector<MaintenanceClaim>> maintenance_claims_read_all(sqlite3* db);
// Refuses a second claim of the same key, whoever asks.
Result<MaintenanceClaim> maintenance_claim_insert(sqlite3* db, const MaintenanceClaimKey& key,
                                                  std::string_view worker_id, int64_t claimed_at_ms);

// A new `uncertain` attempt, only when there is none yet or the last failed.
Result<MaintenanceAttempt> maintenance_attempt_begin(sqlite3* db, const MaintenanceClaimKey& key,
                                                     std::string_view worker_id, std::string_view policy_revision,
                                                     std::string_view head_sha, std::string_view evidence_digest);
// Closes an uncertain attempt as `succeeded` or `failed`; a known result is
// never replaced.
Result<MaintenanceAttempt> maintenance_attempt_set_result(sqlite3* db, const MaintenanceClaimKey& key,
                                                          std::string_view worker_id, uint32_t attempt_number,
                                                          MaintenanceAttemptResult outcome);
// Records the verified head and evidence digest of the open attempt and pins
// the claim to that commit.
Result<MaintenanceAttempt> maintenance_attempt_record_evidence(sqlite3* db, const MaintenanceClaimKey& key,
                                                               std::string_view worker_id, uint32_t attempt_number,
                                                               std::string_view head_sha,
                                                               std::string_view evidence_digest);

// The claim's attempts by number; the first row that does not read fails.
Result<std::vector<MaintenanceAttempt>> maintenance_attempts_read(sqlite3* db, const MaintenanceClaimKey& key);
Result<std::vector<MaintenanceAttempt>> maintenance_attempts_list(sqlite3* db, const MaintenanceClaimKey& key);

// Marks every uncertain attempt of the claim failed; the number changed.
// Opens no transaction: callers run it inside theirs.
Result<int64_t> maintenance_attempt_fail_uncertain(sqlite3* db, const MaintenanceClaimKey& key);

}  // namespace qh
