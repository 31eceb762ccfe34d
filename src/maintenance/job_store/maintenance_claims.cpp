/*
 * Keeps claims and their numbered publication attempts in two SQLite tables, both keyed by
 * repository id, issue number, admitted issue digest and policy version. The write functions
 * validate input first, then open a JobStoreWrite. Writers that touch attempts also check that the
 * claim belongs to the calling worker. Rows are changed by statements guarded on the expected
 * current state, then read back and compared before the commit. Stored text is mapped to enums and
 * flags through fixed tables, and one unreadable stored value fails the whole read.
 */
#include "maintenance/job_store/maintenance_claims.h"

#include <array>

#include "maintenance/job_store/job_store_db.h"
#include "maintenance/job_validate.h"
#include "maintenance/job_store/job_write.h"
#include "store/row_fields.h"

namespace qh {

namespace {

// The index of each text is the MaintenanceAttemptResult value: Uncertain=0, Succeeded=1,
// Failed=2. maintenance_attempt_result_text indexes this array and stored_attempt_result searches
// it, so reordering either this array or the enum changes what is stored and how it is read.
constexpr std::array<std::string_view, 3> kResultTexts = {"uncertain", "succeeded", "failed"};

// The key always takes parameters ?1 to ?4, so bind_key can fill it for any statement that appends
// this clause. The UPDATE statements in set_result and record_evidence put the key after other
// parameters, so they bind it by hand.
constexpr std::string_view kKeyWhere =
    "repository_id=?1 AND issue_number=?2 AND admitted_issue_digest=?3 AND policy_version=?4";

// Binds the claim key as parameters 1-4, then `rest` from 5 on.
template <typename... Rest>
Status bind_key(Statement& stmt, const MaintenanceClaimKey& key, const Rest&... rest) {
  // Uses the same labels as maintenance_claim_key_validate, so a bad id gives the same message
  // whichever path finds it.
  QH_TRY_ASSIGN(repository_id, sql_positive_id(key.repository_id, "Repository ID"));
  QH_TRY_ASSIGN(issue_number, sql_positive_id(key.issue_number, "Issue number"));
  // The trailing arguments become ?5, ?6 and onward, in order. For example, the claim insert
  // passes worker_id as ?5 and claimed_at_ms as ?6.
  return stmt.bind(repository_id, issue_number, key.admitted_issue_digest, key.policy_version, rest...);
}

Status validate_head(std::string_view head) {
  // Accepts both SHA-1 (40) and SHA-256 (64) object-id lengths. Anything shorter, such as an
  // abbreviated id, is refused.
  const bool hex = is_lower_hex(head, 40) || is_lower_hex(head, 64);
  // An all-zero id of either length is refused. For example, forty '0' characters pass the hex
  // test but find_first_not_of returns npos.
  if (hex && head.find_first_not_of('0') != std::string_view::npos) return ok_status();
  return AppError("Head must be a complete lowercase Git object ID");
}

Status validate_evidence_digest(std::string_view digest) {
  if (is_lower_hex(digest, 64)) return ok_status();
  return AppError("Evidence digest must be lowercase SHA-256");
}

// A stored key part that must not be negative.
template <const char* Message>
struct StoredPositive {
  // Only negative values are refused here, so a stored 0 reads back as 0.
  static Result<uint64_t> read(const Statement& row, int index) {
    QH_TRY_ASSIGN(v, row.read_int64(index));
    if (v < 0) return AppError(Message);
    return static_cast<uint64_t>(v);
  }
};
constexpr char kBadRepositoryId[] = "Stored repository ID is invalid";
constexpr char kBadIssueNumber[] = "Stored issue number is invalid";

constexpr RowField<MaintenanceClaim> kClaimColumns[] = {
    row_field<StoredPositive<kBadRepositoryId>, &MaintenanceClaim::key, &MaintenanceClaimKey::repository_id>(
        "repository_id"),
    row_field<StoredPositive<kBadIssueNumber>, &MaintenanceClaim::key, &MaintenanceClaimKey::issue_number>(
        "issue_number"),
    row_field<&MaintenanceClaim::key, &MaintenanceClaimKey::admitted_issue_digest>("admitted_issue_digest"),
    row_field<&MaintenanceClaim::key, &MaintenanceClaimKey::policy_version>("policy_version"),
    row_field<&MaintenanceClaim::worker_id>("worker_id"),
    row_field<&MaintenanceClaim::claimed_at_ms>("claimed_at_ms"),
    row_field<&MaintenanceClaim::commit_sha>("commit_sha"),
};

struct StoredAttemptNumber {
  static Result<uint32_t> read(const Statement& row, int index) {
    QH_TRY_ASSIGN(number, row.read_int64(index));
    // The range is 0 to UINT32_MAX. Zero passes here; only maintenance_attempt_of_worker refuses a
    // requested number of 0.
    if (number < 0 || number > static_cast<int64_t>(UINT32_MAX)) return AppError("Stored attempt number is invalid");
    return static_cast<uint32_t>(number);
  }
};

// "requested" maps to true and "none" to false. Any other text fails the row read instead of
// defaulting to false.
Result<bool> stored_publish_intent(std::string_view text) {
  if (text != "none" && text != "requested") return AppError("Stored publication intent is not a local flag");
  return text == "requested";
}

Result<MaintenanceAttemptResult> stored_attempt_result(std::string_view text) {
  for (size_t i = 0; i < kResultTexts.size(); ++i) {
    if (kResultTexts[i] == text) return static_cast<MaintenanceAttemptResult>(i);
  }
  return AppError("Stored attempt result is not a known state");
}

constexpr RowField<MaintenanceAttempt> kMaintenanceAttemptColumns[] = {
    row_field<StoredAttemptNumber, &MaintenanceAttempt::attempt_number>("attempt_number"),
    row_field<&MaintenanceAttempt::policy_revision>("policy_revision"),
    row_field<RowText<stored_publish_intent>, &MaintenanceAttempt::publish_intent>("publish_intent"),
    row_field<&MaintenanceAttempt::head_sha>("head_sha"),
    row_field<&MaintenanceAttempt::evidence_digest>("evidence_digest"),
    row_field<RowText<stored_attempt_result>, &MaintenanceAttempt::result>("result"),
};

// A primary-key clash on the claims table, not a failed column check.
bool maintenance_claim_is_duplicate_error(const AppError& error) {
  // Classifies the error by its text: it must be a SQLite constraint error, mention the claims
  // table, and not be a CHECK failure. A CHECK violation is passed through unchanged.
  const std::string text = error.to_string();
  return sqlite_is_constraint(error) && text.find("maintenance_claims") != std::string::npos &&
         text.find("CHECK") == std::string::npos;
}

// Reads every attempt in attempt_number order and decides from the last one. For example, attempts
// 1 failed and 2 failed give 3; no attempts give 1. An uncertain or succeeded last attempt refuses
// a new number.
Result<uint32_t> maintenance_attempt_next_number(sqlite3* db, const MaintenanceClaimKey& key) {
  QH_TRY_ASSIGN(attempts, maintenance_attempts_read(db, key));
  if (attempts.empty()) return 1u;
  const MaintenanceAttempt& last = attempts.back();
  switch (last.result) {
    case MaintenanceAttemptResult::Failed:
      // This stops the +1 from wrapping to 0.
      if (last.attempt_number == UINT32_MAX) return AppError("Attempt number is exhausted");
      return last.attempt_number + 1;
    case MaintenanceAttemptResult::Uncertain:
      return AppError("The previous attempt result is unknown; refusing another attempt");
    case MaintenanceAttemptResult::Succeeded:
      break;
  }
  // Only the Succeeded case reaches this line, because every other case returns from the switch.
  return AppError("This maintenance job already has a known successful attempt");
}

Result<std::optional<MaintenanceAttempt>> maintenance_attempt_find(sqlite3* db, const MaintenanceClaimKey& key,
                                                                   uint32_t number) {
  QH_TRY_ASSIGN(attempts, maintenance_attempts_read(db, key));
  // A linear scan over the list just read. The match is moved out, which is fine because the
  // vector is local.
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

// `missing` lets callers that re-read an attempt right after updating it report "Attempt
// disappeared" instead of the default message.
Result<MaintenanceAttempt> maintenance_attempt_of_worker(sqlite3* db, const MaintenanceClaimKey& key,
                                                         std::string_view worker_id, uint32_t number,
                                                         std::string_view missing = "Attempt is not recorded") {
  // Repeats the key and worker checks because set_result calls this as its first validation step.
  QH_TRY_STATUS(maintenance_claim_key_validate(key));
  QH_TRY_STATUS(validate_worker_id(worker_id));
  if (number == 0) return AppError("Attempt number must be positive");
  QH_TRY_STATUS(expect_own_claim(db, key, worker_id));
  QH_TRY_ASSIGN(attempt, maintenance_attempt_find(db, key, number));
  if (!attempt) return AppError(std::string(missing));
  return std::move(*attempt);
}

}  // namespace

// Assumes `result` is one of the three enum values; the cast is used as an array index without a
// range check.
std::string_view maintenance_attempt_result_text(MaintenanceAttemptResult result) {
  return kResultTexts[static_cast<size_t>(result)];
}

// Checks run in field order and stop at the first failure. Note that the policy version uses the
// worker-name rule (1 to 80 name characters), not a hex rule.
Status maintenance_claim_key_validate(const MaintenanceClaimKey& key) {
  QH_TRY_STATUS(sql_positive_id(key.repository_id, "Repository ID"));
  QH_TRY_STATUS(sql_positive_id(key.issue_number, "Issue number"));
  if (!is_lower_hex(key.admitted_issue_digest, 64)) return AppError("Issue digest must be lowercase SHA-256");
  return validate_worker_style_name(key.policy_version, "Policy version");
}

// Does no validation; callers validate first or reuse a key they already checked. Returns an empty
// optional when no row matches.
Result<std::optional<MaintenanceClaim>> maintenance_claim_load(sqlite3* db, const MaintenanceClaimKey& key) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, row_select(kClaimColumns, "FROM maintenance_claims WHERE ") +
                                                 std::string(kKeyWhere)));
  QH_TRY_STATUS(bind_key(stmt, key));
  return row_read_next(stmt, kClaimColumns);
}

Result<std::vector<MaintenanceClaim>> maintenance_claims_read_all(sqlite3* db) {
  // Ordered by claim time. Any stored row with an invalid key part fails the whole list.
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, row_select(kClaimColumns, "FROM maintenance_claims ORDER BY claimed_at_ms")));
  return row_read_all(stmt, kClaimColumns);
}

Result<std::optional<MaintenanceClaim>> maintenance_claim_get(sqlite3* db, const MaintenanceClaimKey& key) {
  QH_TRY_STATUS(maintenance_claim_key_validate(key));
  return maintenance_claim_load(db, key);
}

Result<MaintenanceClaim> maintenance_claim_insert(sqlite3* db, const MaintenanceClaimKey& key,
                                                  std::string_view worker_id, int64_t claimed_at_ms) {
  QH_TRY_STATUS(maintenance_claim_key_validate(key));
  QH_TRY_STATUS(validate_worker_id(worker_id));
  // Claim times must be 1 or more, so 0 and negative values are refused before any database work.
  if (claimed_at_ms < 1) return AppError("Claim timestamp must be positive");
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  // This check runs inside the write transaction so that the usual duplicate case gets a clear
  // message before the INSERT is tried.
  QH_TRY_ASSIGN(existing, maintenance_claim_load(db, key));
  // Like every early return before write.commit(), this leaves the transaction uncommitted.
  if (existing) return AppError("This maintenance job is already claimed");
  QH_TRY_ASSIGN(insert, Statement::prepare(db,
                                           "INSERT INTO maintenance_claims( repository_id, issue_number, "
                                           "admitted_issue_digest, policy_version, worker_id, claimed_at_ms ) "
                                           "VALUES(?1,?2,?3,?4,?5,?6)"));
  QH_TRY_STATUS(bind_key(insert, key, worker_id, claimed_at_ms));
  Status inserted = insert.run();
  if (!inserted.ok()) {
    // The primary key can still clash if another writer inserted the same key first. That error is
    // given the same message as the pre-check.
    if (maintenance_claim_is_duplicate_error(inserted.error())) return AppError("This maintenance job is already claimed");
    return std::move(inserted).error();
  }
  // Reads the row back so the returned claim holds what was actually stored, including commit_sha,
  // which the INSERT leaves unset.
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
  // The attempt's policy revision must equal the claim's policy_version; for example, a claim
  // under "v2" refuses an attempt under "v3".
  if (policy_revision != key.policy_version) {
    return AppError("Attempt policy revision must match the claimed policy version");
  }
  QH_TRY_STATUS(validate_head(head_sha));
  QH_TRY_STATUS(validate_evidence_digest(evidence_digest));
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  // Ownership is checked inside the transaction, so the claim cannot change hands between this
  // check and the insert.
  QH_TRY_STATUS(expect_own_claim(db, key, worker_id));
  QH_TRY_ASSIGN(number, maintenance_attempt_next_number(db, key));
  QH_TRY_ASSIGN(insert, Statement::prepare(db,
                                           "INSERT INTO maintenance_attempts( repository_id, issue_number, "
                                           "admitted_issue_digest, policy_version, attempt_number, policy_revision, "
                                           "publish_intent, head_sha, evidence_digest, result ) "
                                           "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'uncertain')"));
  // Every new attempt is stored with publish_intent "requested". The result column is the literal
  // 'uncertain' in the SQL, so nothing bound here can set it.
  QH_TRY_STATUS(bind_key(insert, key, number, policy_revision, "requested", head_sha, evidence_digest));
  QH_TRY_STATUS(insert.run());
  QH_TRY_ASSIGN(stored, maintenance_attempt_find(db, key, number));
  if (!stored) return AppError("Attempt was not stored");
  // Re-reads the row and confirms it is still uncertain before committing, so the caller gets the
  // stored state.
  if (stored->result != MaintenanceAttemptResult::Uncertain) {
    return AppError("A new attempt must stay uncertain until its external result is known");
  }
  QH_TRY_STATUS(write.commit());
  return std::move(*stored);
}

Result<MaintenanceAttempt> maintenance_attempt_set_result(sqlite3* db, const MaintenanceClaimKey& key,
                                                          std::string_view worker_id, uint32_t attempt_number,
                                                          MaintenanceAttemptResult outcome) {
  // The transaction opens before the checks so that the read, the update and the re-read all see
  // one state. Validation happens inside maintenance_attempt_of_worker.
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_ASSIGN(attempt, maintenance_attempt_of_worker(db, key, worker_id, attempt_number));
  if (attempt.result != MaintenanceAttemptResult::Uncertain) return AppError("A known attempt result cannot be replaced");
  // Closing an attempt as Uncertain would leave it open while making it look handled, so only
  // Succeeded or Failed are accepted.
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
  // Exactly one row must change. Zero means no open attempt matched this key and number.
  if (sqlite_changes(db) != 1) return AppError("The uncertain attempt result was not recorded");
  QH_TRY_ASSIGN(stored, maintenance_attempt_of_worker(db, key, worker_id, attempt_number, "Attempt disappeared"));
  // Compares the re-read row with the requested outcome before committing.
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
  // Once an attempt has a result, its head and digest are frozen.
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
  // Both updates share one transaction, so a failure here also discards the attempt update.
  if (sqlite_changes(db) != 1) return AppError("The claim commit was not updated");
  QH_TRY_ASSIGN(stored, maintenance_attempt_of_worker(db, key, worker_id, attempt_number, "Attempt disappeared"));
  QH_TRY_ASSIGN(claim, maintenance_claim_load(db, key));
  if (!claim) return AppError("Claim disappeared");
  // The attempt's head and digest, and the claim's commit_sha, must all equal the inputs before
  // the commit.
  if (stored.head_sha != head_sha || stored.evidence_digest != evidence_digest || claim->commit_sha != head_sha) {
    return AppError("Stored commit does not match the evidence head");
  }
  QH_TRY_STATUS(write.commit());
  return stored;
}

Result<std::vector<MaintenanceAttempt>> maintenance_attempts_read(sqlite3* db, const MaintenanceClaimKey& key) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, row_select(kMaintenanceAttemptColumns, "FROM maintenance_attempts WHERE ") +
                                                 std::string(kKeyWhere) + " ORDER BY attempt_number"));
  QH_TRY_STATUS(bind_key(stmt, key));
  return row_read_all(stmt, kMaintenanceAttemptColumns);
}

// The validated form of maintenance_attempts_read. The read itself assumes a checked key.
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
  // Returns the number of rows this statement changed. It is 0 when the claim has no uncertain
  // attempt or does not exist.
  return sqlite_changes(db);
}

}  // namespace qh
