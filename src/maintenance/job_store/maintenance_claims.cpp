#include "maintenance/job_store/maintenance_claims.h"

#include <array>

#include "maintenance/job_store/job_store_db.h"
#include "maintenance/job_validate.h"
#include "maintenance/job_store/job_write.h"
#include "store/statement.h"

namespace qh {

namespace {

constexpr std::array<std::string_view, 3> kResultTexts = {"uncertain", "succeeded", "failed"};

constexpr std::string_view kKeyWhere =
    "repository_id=?1 AND issue_number=?2 AND admitted_issue_digest=?3 AND policy_version=?4";

// Binds the claim key as parameters 1-4, then `rest` from 5 on.
template <typename... Rest>
Status bind_key(Statement& stmt, const MaintenanceClaimKey& key, const Rest&... rest) {
  QH_TRY_ASSIGN(repository_id, sql_positive_id(key.repository_id, "Repository ID"));
  QH_TRY_ASSIGN(issue_number, sql_positive_id(key.issue_number, "Issue number"));
  return stmt.bind(repository_id, issue_number, key.admitted_issue_digest, key.policy_version, rest...);
}

Status validate_head(std::string_view head) {
  const bool hex = is_lower_hex(head, 40) || is_lower_hex(head, 64);
  if (hex && head.find_first_not_of('0') != std::string_view::npos) return ok_status();
  return AppError("Head must be a complete lowercase Git object ID");
}

Status validate_evidence_digest(std::string_view digest) {
  if (is_lower_hex(digest, 64)) return ok_status();
  return AppError("Evidence digest must be lowercase SHA-256");
}

Result<uint64_t> stored_positive(const Statement& row, int index, std::string_view message) {
  QH_TRY_ASSIGN(v, row.read_int64(index));
  if (v < 0) return AppError(std::string(message));
  return static_cast<uint64_t>(v);
}

Result<MaintenanceAttempt> decode_maintenance_attempt(const Statement& row) {
  MaintenanceAttempt a;
  QH_TRY_ASSIGN(number, row.read_int64(0));
  if (number < 0 || number > static_cast<int64_t>(UINT32_MAX)) return AppError("Stored attempt number is invalid");
  QH_TRY_ASSIGN(policy_revision, row.read_text(1));
  QH_TRY_ASSIGN(intent, row.read_text(2));
  if (intent != "none" && intent != "requested") return AppError("Stored publication intent is not a local flag");
  QH_TRY_ASSIGN(head_sha, row.read_text(3));
  QH_TRY_ASSIGN(evidence_digest, row.read_text(4));
  QH_TRY_ASSIGN(result_text, row.read_text(5));
  bool known = false;
  for (size_t i = 0; i < kResultTexts.size(); ++i) {
    if (kResultTexts[i] == result_text) {
      a.result = static_cast<MaintenanceAttemptResult>(i);
      known = true;
    }
  }
  if (!known) return AppError("Stored attempt result is not a known state");
  a.attempt_number = static_cast<uint32_t>(number);
  a.policy_revision = std::move(policy_revision);
  a.publish_intent = intent == "requested";
  a.head_sha = std::move(head_sha);
  a.evidence_digest = std::move(evidence_digest);
  return a;
}

// A primary-key clash on the claims table, not a failed column check.
bool maintenance_claim_is_duplicate_error(const AppError& error) {
  const std::string text = error.to_string();
  return sqlite_is_constraint(error) && text.find("maintenance_claims") != std::string::npos &&
         text.find("CHECK") == std::string::npos;
}

Result<uint32_t> maintenance_attempt_next_number(sqlite3* db, const MaintenanceClaimKey& key) {
  QH_TRY_ASSIGN(attempts, maintenance_attempts_read(db, key));
  if (attempts.empty()) return 1u;
  const MaintenanceAttempt& last = attempts.back();
  switch (last.result) {
    case MaintenanceAttemptResult::Failed:
      if (last.attempt_number == UINT32_MAX) return AppError("Attempt number is exhausted");
      return last.attempt_number + 1;
    case MaintenanceAttemptResult::Uncertain:
      return AppError("The previous attempt result is unknown; refusing another attempt");
    case MaintenanceAttemptResult::Succeeded:
      break;
  }
  return AppError("This maintenance job already has a known successful attempt");
}

Result<std::optional<MaintenanceAttempt>> maintenance_attempt_find(sqlite3* db, const MaintenanceClaimKey& key,
                                                                   uint32_t number) {
  QH_TRY_ASSIGN(attempts, maintenance_attempts_read(db, key));
  for (auto& a : attempts) {
    if (a.attempt_number == number) return std::optional<MaintenanceAttempt>(std::move(a));
  }
  return std::optional<MaintenanceAttempt>();
}

// The claim must exist and be this worker's.
Status expect_own_claim(sqlite3* db, const MaintenanceClaimKey& key, std::string_view worker_id) {
  QH_TRY_ASSIGN(claim, maintenance_claim_load(db, key));
  if (!claim) return AppError("Maintenance job is not claimed");
  if (claim->worker_id != worker_id) return AppError("Maintenance job is claimed by another worker");
  return ok_status();
}

Result<MaintenanceAttempt> maintenance_attempt_of_worker(sqlite3* db, const MaintenanceClaimKey& key,
                                                         std::string_view worker_id, uint32_t number,
                                                         std::string_view missing = "Attempt is not recorded") {
  QH_TRY_STATUS(maintenance_claim_key_validate(key));
  QH_TRY_STATUS(validate_worker_id(worker_id));
  if (number == 0) return AppError("Attempt number must be positive");
  QH_TRY_STATUS(expect_own_claim(db, key, worker_id));
  QH_TRY_ASSIGN(attempt, maintenance_attempt_find(db, key, number));
  if (!attempt) return AppError(std::string(missing));
  return std::move(*attempt);
}

}  // namespace

std::string_view maintenance_attempt_result_text(MaintenanceAttemptResult result) {
  return kResultTexts[static_cast<size_t>(result)];
}

Status maintenance_claim_key_validate(const MaintenanceClaimKey& key) {
  QH_TRY_STATUS(sql_positive_id(key.repository_id, "Repository ID"));
  QH_TRY_STATUS(sql_positive_id(key.issue_number, "Issue number"));
  if (!is_lower_hex(key.admitted_issue_digest, 64)) return AppError("Issue digest must be lowercase SHA-256");
  return validate_worker_style_name(key.policy_version, "Policy version");
}

Result<std::optional<MaintenanceClaim>> maintenance_claim_load(sqlite3* db, const MaintenanceClaimKey& key) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, std::string("SELECT repository_id, issue_number, admitted_issue_digest, "
                                                         "policy_version, worker_id, claimed_at_ms, commit_sha FROM "
                                                         "maintenance_claims WHERE ") +
                                                 std::string(kKeyWhere)));
  QH_TRY_STATUS(bind_key(stmt, key));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return std::optional<MaintenanceClaim>();
  MaintenanceClaim claim;
  QH_TRY_ASSIGN(repository_id, stored_positive(stmt, 0, "Stored repository ID is invalid"));
  QH_TRY_ASSIGN(issue_number, stored_positive(stmt, 1, "Stored issue number is invalid"));
  QH_TRY_ASSIGN(digest, stmt.read_text(2));
  QH_TRY_ASSIGN(policy_version, stmt.read_text(3));
  QH_TRY_ASSIGN(worker_id, stmt.read_text(4));
  QH_TRY_ASSIGN(claimed_at_ms, stmt.read_int64(5));
  QH_TRY_ASSIGN(commit_sha, stmt.read_text(6));
  claim.key = MaintenanceClaimKey{repository_id, issue_number, std::move(digest), std::move(policy_version)};
  claim.worker_id = std::move(worker_id);
  claim.claimed_at_ms = claimed_at_ms;
  claim.commit_sha = std::move(commit_sha);
  return std::optional<MaintenanceClaim>(std::move(claim));
}

Result<std::optional<MaintenanceClaim>> maintenance_claim_get(sqlite3* db, const MaintenanceClaimKey& key) {
  QH_TRY_STATUS(maintenance_claim_key_validate(key));
  return maintenance_claim_load(db, key);
}

Result<MaintenanceClaim> maintenance_claim_insert(sqlite3* db, const MaintenanceClaimKey& key,
                                                  std::string_view worker_id, int64_t claimed_at_ms) {
  QH_TRY_STATUS(maintenance_claim_key_validate(key));
  QH_TRY_STATUS(validate_worker_id(worker_id));
  if (claimed_at_ms < 1) return AppError("Claim timestamp must be positive");
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_ASSIGN(existing, maintenance_claim_load(db, key));
  if (existing) return AppError("This maintenance job is already claimed");
  QH_TRY_ASSIGN(insert, Statement::prepare(db,
                                           "INSERT INTO maintenance_claims( repository_id, issue_number, "
                                           "admitted_issue_digest, policy_version, worker_id, claimed_at_ms ) "
                                           "VALUES(?1,?2,?3,?4,?5,?6)"));
  QH_TRY_STATUS(bind_key(insert, key, worker_id, claimed_at_ms));
  Status inserted = insert.run();
  if (!inserted.ok()) {
    if (maintenance_claim_is_duplicate_error(inserted.error())) return AppError("This maintenance job is already claimed");
    return std::move(inserted).error();
  }
  QH_TRY_ASSIGN(stored, maintenance_claim_load(db, key));
  if (!stored) return AppError("Claim was not stored");
  QH_TRY_STATUS(write.commit());
  return std::move(*stored);
}

Result<MaintenanceAttempt> maintenance_attempt_begin(sqlite3* db, const MaintenanceClaimKey& key,
                                                     std::string_view worker_id, std::string_view policy_revision,
                                                     std::string_view head_sha, std::string_view evidence_digest) {
  QH_TRY_STATUS(maintenance_claim_key_validate(key));
  QH_TRY_STATUS(validate_worker_id(worker_id));
  QH_TRY_STATUS(validate_worker_style_name(policy_revision, "Policy revision"));
  if (policy_revision != key.policy_version) {
    return AppError("Attempt policy revision must match the claimed policy version");
  }
  QH_TRY_STATUS(validate_head(head_sha));
  QH_TRY_STATUS(validate_evidence_digest(evidence_digest));
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_STATUS(expect_own_claim(db, key, worker_id));
  QH_TRY_ASSIGN(number, maintenance_attempt_next_number(db, key));
  QH_TRY_ASSIGN(insert, Statement::prepare(db,
                                           "INSERT INTO maintenance_attempts( repository_id, issue_number, "
                                           "admitted_issue_digest, policy_version, attempt_number, policy_revision, "
                                           "publish_intent, head_sha, evidence_digest, result ) "
                                           "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'uncertain')"));
  QH_TRY_STATUS(bind_key(insert, key, number, policy_revision, "requested", head_sha, evidence_digest));
  QH_TRY_STATUS(insert.run());
  QH_TRY_ASSIGN(stored, maintenance_attempt_find(db, key, number));
  if (!stored) return AppError("Attempt was not stored");
  if (stored->result != MaintenanceAttemptResult::Uncertain) {
    return AppError("A new attempt must stay uncertain until its external result is known");
  }
  QH_TRY_STATUS(write.commit());
  return std::move(*stored);
}

Result<MaintenanceAttempt> maintenance_attempt_set_result(sqlite3* db, const MaintenanceClaimKey& key,
                                                          std::string_view worker_id, uint32_t attempt_number,
                                                          MaintenanceAttemptResult outcome) {
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_ASSIGN(attempt, maintenance_attempt_of_worker(db, key, worker_id, attempt_number));
  if (attempt.result != MaintenanceAttemptResult::Uncertain) return AppError("A known attempt result cannot be replaced");
  if (outcome == MaintenanceAttemptResult::Uncertain) return AppError("An attempt can only be closed as succeeded or failed");
  QH_TRY_ASSIGN(update, Statement::prepare(db,
                                           "UPDATE maintenance_attempts SET result=?1 WHERE repository_id=?2 AND "
                                           "issue_number=?3 AND admitted_issue_digest=?4 AND policy_version=?5 AND "
                                           "attempt_number=?6 AND result='uncertain'"));
  QH_TRY_ASSIGN(repository_id, sql_positive_id(key.repository_id, "Repository ID"));
  QH_TRY_ASSIGN(issue_number, sql_positive_id(key.issue_number, "Issue number"));
  QH_TRY_STATUS(update.bind(maintenance_attempt_result_text(outcome), repository_id, issue_number,
                            key.admitted_issue_digest, key.policy_version, attempt_number));
  QH_TRY_STATUS(update.run());
  if (sqlite_changes(db) != 1) return AppError("The uncertain attempt result was not recorded");
  QH_TRY_ASSIGN(stored, maintenance_attempt_of_worker(db, key, worker_id, attempt_number, "Attempt disappeared"));
  if (stored.result != outcome) return AppError("Stored attempt result did not match the known outcome");
  QH_TRY_STATUS(write.commit());
  return stored;
}

Result<MaintenanceAttempt> maintenance_attempt_record_evidence(sqlite3* db, const MaintenanceClaimKey& key,
                                                               std::string_view worker_id, uint32_t attempt_number,
                                                               std::string_view head_sha,
                                                               std::string_view evidence_digest) {
  QH_TRY_STATUS(maintenance_claim_key_validate(key));
  QH_TRY_STATUS(validate_worker_id(worker_id));
  QH_TRY_STATUS(validate_head(head_sha));
  QH_TRY_STATUS(validate_evidence_digest(evidence_digest));
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_ASSIGN(attempt, maintenance_attempt_of_worker(db, key, worker_id, attempt_number));
  if (attempt.result != MaintenanceAttemptResult::Uncertain) {
    return AppError("A known attempt keeps the commit it was closed with");
  }
  QH_TRY_ASSIGN(repository_id, sql_positive_id(key.repository_id, "Repository ID"));
  QH_TRY_ASSIGN(issue_number, sql_positive_id(key.issue_number, "Issue number"));
  QH_TRY_ASSIGN(update_attempt, Statement::prepare(db,
                                                   "UPDATE maintenance_attempts SET head_sha=?1, evidence_digest=?2 "
                                                   "WHERE repository_id=?3 AND issue_number=?4 AND "
                                                   "admitted_issue_digest=?5 AND policy_version=?6 AND "
                                                   "attempt_number=?7 AND result='uncertain'"));
  QH_TRY_STATUS(update_attempt.bind(head_sha, evidence_digest, repository_id, issue_number, key.admitted_issue_digest,
                                    key.policy_version, attempt_number));
  QH_TRY_STATUS(update_attempt.run());
  if (sqlite_changes(db) != 1) return AppError("The attempt commit was not updated");
  QH_TRY_ASSIGN(update_claim, Statement::prepare(db,
                                                 "UPDATE maintenance_claims SET commit_sha=?1 WHERE repository_id=?2 AND "
                                                 "issue_number=?3 AND admitted_issue_digest=?4 AND policy_version=?5 "
                                                 "AND worker_id=?6"));
  QH_TRY_STATUS(update_claim.bind(head_sha, repository_id, issue_number, key.admitted_issue_digest, key.policy_version,
                                  worker_id));
  QH_TRY_STATUS(update_claim.run());
  if (sqlite_changes(db) != 1) return AppError("The claim commit was not updated");
  QH_TRY_ASSIGN(stored, maintenance_attempt_of_worker(db, key, worker_id, attempt_number, "Attempt disappeared"));
  QH_TRY_ASSIGN(claim, maintenance_claim_load(db, key));
  if (!claim) return AppError("Claim disappeared");
  if (stored.head_sha != head_sha || stored.evidence_digest != evidence_digest || claim->commit_sha != head_sha) {
    return AppError("Stored commit does not match the evidence head");
  }
  QH_TRY_STATUS(write.commit());
  return stored;
}

Result<std::vector<MaintenanceAttempt>> maintenance_attempts_read(sqlite3* db, const MaintenanceClaimKey& key) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, std::string("SELECT attempt_number, policy_revision, publish_intent, "
                                                         "head_sha, evidence_digest, result FROM maintenance_attempts "
                                                         "WHERE ") +
                                                 std::string(kKeyWhere) + " ORDER BY attempt_number"));
  QH_TRY_STATUS(bind_key(stmt, key));
  std::vector<MaintenanceAttempt> attempts;
  while (true) {
    QH_TRY_ASSIGN(row, stmt.step());
    if (!row) return attempts;
    QH_TRY_ASSIGN(attempt, decode_maintenance_attempt(stmt));
    attempts.push_back(std::move(attempt));
  }
}

Result<std::vector<MaintenanceAttempt>> maintenance_attempts_list(sqlite3* db, const MaintenanceClaimKey& key) {
  QH_TRY_STATUS(maintenance_claim_key_validate(key));
  return maintenance_attempts_read(db, key);
}

Result<int64_t> maintenance_attempt_fail_uncertain(sqlite3* db, const MaintenanceClaimKey& key) {
  QH_TRY_STATUS(maintenance_claim_key_validate(key));
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, std::string("UPDATE maintenance_attempts SET result='failed' WHERE ") +
                                                 std::string(kKeyWhere) + " AND result='uncertain'"));
  QH_TRY_STATUS(bind_key(stmt, key));
  QH_TRY_STATUS(stmt.run());
  return sqlite_changes(db);
}

}  // namespace qh
