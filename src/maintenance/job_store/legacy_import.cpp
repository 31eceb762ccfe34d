/*
 * Turns the claims of the older claim store into jobs during the first migration. A claim gets no
 * new job when one with the same natural key already exists. For each other claim, its attempts
 * are read, its evidence and repository name are looked for on disk, a state and detail are
 * chosen, the job row is inserted, a Migrated event is appended, and the claim's worker is set to
 * the new job id. Everything runs in the migration's transaction, so a failure undoes the whole
 * import. Files that cannot be read are only logged at debug level and skipped.
 */
#include "maintenance/job_store/legacy_import.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/policy/policy_json.h"
#include "maintenance/job_store/maintenance_claims.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/text.h"
#include "maintenance/job_store/job_create.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_rows.h"
#include "maintenance/job_store/job_store_db.h"
#include "maintenance/job_validate.h"
#include "json/strict_reader.h"
#include "logging/logging.h"
#include "store/statement.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// 64 << 20 is 67,108,864 bytes, the most read from one evidence file.
constexpr size_t kMaxEvidenceBytes = 64 << 20;

struct FoundEvidence {
  std::string reference;  // relative to the data home
  std::string sha256;
  std::string repository;
};

// Imported jobs always go to the local tenant, so the lookup fixes that tenant as well.
Result<bool> job_with_key_exists(sqlite3* db, std::string_view natural_key) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, "SELECT job_id FROM jobs WHERE tenant_id=?1 AND natural_key=?2"));
  QH_TRY_STATUS(stmt.bind("local", natural_key));
  return stmt.step();
}

// The directory's entries in listing order; none when it cannot be listed.
std::vector<fs::directory_entry> list_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      log_record(LogLevel::Debug, fmt::format("import: {} not listed: {}", display_path(dir), ec.message()));
    }
    return entries;
  }
  // An error partway through ends the listing but keeps the entries already gathered.
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) log_record(LogLevel::Debug, fmt::format("import: listing {} stopped: {}", display_path(dir), ec.message()));
  return entries;
}

// Accepts a JSON integer stored either as signed or as unsigned; a negative value never matches.
bool json_integer_equals(const nlohmann::json* v, uint64_t expected) {
  if (v == nullptr) return false;
  if (v->is_number_unsigned()) return v->get<uint64_t>() == expected;
  if (v->is_number_integer()) return v->get<int64_t>() >= 0 && static_cast<uint64_t>(v->get<int64_t>()) == expected;
  return false;
}

// The first evidence file of the claim's issue revision, in listing order.
std::optional<FoundEvidence> find_evidence(const fs::path& data_home, const MaintenanceClaimKey& key) {
  // For issue 12, only entries ending in "-12" are read, so "x-112" is skipped. Other repositories
  // can share that suffix, which is why the repository id inside the file is compared too.
  const std::string suffix = fmt::format("-{}", key.issue_number);
  for (const auto& entry : list_entries(data_home / "maintenance-evidence")) {
    const std::string name = utf8_lossy(entry.path().filename().native());
    if (!name.ends_with(suffix)) continue;
    const fs::path file = entry.path() / key.admitted_issue_digest / "evidence.json";
    auto text = read_file_limited(file, kMaxEvidenceBytes, FinalLink::Follow);
    if (!text.ok()) {
      log_record(LogLevel::Debug, fmt::format("import: evidence skipped: {}", text.error().to_string()));
      continue;
    }
    auto value = json_parse_strict(*text);
    if (!value.ok() || !value->is_object()) {
      log_record(LogLevel::Debug, fmt::format("import: {} is not a JSON object", display_path(file)));
      continue;
    }
    const auto issue = value->find("issue");
    if (issue == value->end() || !issue->is_object()) continue;
    const auto repo_id = issue->find("repository_id");
    const auto number = issue->find("number");
    if (!json_integer_equals(repo_id == issue->end() ? nullptr : &*repo_id, key.repository_id) ||
        !json_integer_equals(number == issue->end() ? nullptr : &*number, key.issue_number)) {
      continue;
    }
    FoundEvidence found;
    // The reference names the revision directory relative to the data home, not the file inside
    // it.
    found.reference = fmt::format("maintenance-evidence/{}/{}", name, key.admitted_issue_digest);
    // The hash covers the exact bytes read, before they were parsed.
    found.sha256 = sha256_hex(*text);
    const auto repository = issue->find("repository");
    if (repository != issue->end() && repository->is_string()) found.repository = repository->get<std::string>();
    return found;
  }
  return std::nullopt;
}

// The "owner/name" of the first enrollment whose policy names the id.
std::string enrolled_repository_name(const fs::path& data_home, uint64_t repository_id) {
  // Entries whose policy cannot be read or parsed are skipped. The empty string is returned when
  // no policy names the id.
  for (const auto& entry : list_entries(data_home / "maintenance")) {
    const fs::path file = entry.path() / "policy.json";
    auto text = read_file_limited(file, kMaxPolicyBytes, FinalLink::Follow);
    auto policy = text.ok() ? maintenance_policy_parse(*text) : Result<MaintenancePolicy>(std::move(text).error());
    if (!policy.ok()) {
      log_record(LogLevel::Debug,
                 fmt::format("import: policy {} skipped: {}", display_path(file), policy.error().to_string()));
      continue;
    }
    if (policy->repository.id == repository_id) return policy->repository.name;
  }
  return "";
}

struct ImportedState {
  JobState state = JobState::Blocked;
  std::string detail;
};

// Only the last attempt decides. Failed becomes Failed. Every other case becomes Blocked, with a
// detail telling how to continue: no attempt, success with evidence, success without it, and a
// missing result.
ImportedState imported_state(const std::vector<MaintenanceAttempt>& attempts, bool evidence,
                             const std::string& job_id) {
  if (attempts.empty()) {
    return {
        JobState::Blocked,
        fmt::format("0.7.0 claimed the issue but recorded no attempt; retry with `quillhart maint retry {}`", job_id)};
  }
  switch (attempts.back().result) {
    case MaintenanceAttemptResult::Failed: return {JobState::Failed, "0.7.0 recorded the last attempt as failed"};
    case MaintenanceAttemptResult::Succeeded:
      if (evidence) {
        return {JobState::Blocked,
                fmt::format("0.7.0 verified the fix but did not record the draft PR; `quillhart maint retry {}` finds "
                            "or opens it",
                            job_id)};
      }
      return {JobState::Blocked, "0.7.0 verified the fix but its evidence is gone; edit the issue to start a new job"};
    case MaintenanceAttemptResult::Uncertain: break;
  }
  return {JobState::Blocked,
          fmt::format("0.7.0 left the last attempt without a result; if no `maint run` is still running, retry with "
                      "`quillhart maint retry {}`",
                      job_id)};
}

Status insert_job(sqlite3* db, const MaintenanceClaim& claim, const std::string& job_id, const std::string& natural_key,
                  const std::string& repository, const std::optional<FoundEvidence>& evidence,
                  const ImportedState& imported, size_t attempts, int64_t now_ms) {
  // Zero passes here; the positive-id checks come later, in hand_claim_to_job.
  QH_TRY_ASSIGN(repository_id, sql_int64(claim.key.repository_id));
  QH_TRY_ASSIGN(issue_number, sql_int64(claim.key.issue_number));
  QH_TRY_ASSIGN(stmt, Statement::prepare(
                          db,
                          "INSERT INTO jobs (job_id, tenant_id, owner, repository_id, repository, issue_number, "
                          "natural_key, issue_revision_digest, policy_revision, state, branch, head_sha, evidence_ref, "
                          "evidence_sha256, failure_detail, attempt_number, created_at_ms, updated_at_ms) VALUES (?1, "
                          "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)"));
  // The branch is derived from the issue number. An empty commit sha and missing evidence bind
  // NULL. The attempt count is capped at UINT32_MAX. The creation time is the claim time and the
  // update time is the import time.
  QH_TRY_STATUS(stmt.bind(job_id, "local", "local-operator", repository_id, repository, issue_number, natural_key,
                          claim.key.admitted_issue_digest, claim.key.policy_version, job_state_display(imported.state),
                          fmt::format("quillhart/issue-{}", claim.key.issue_number),
                          claim.commit_sha.empty() ? std::nullopt : std::optional<std::string_view>(claim.commit_sha),
                          evidence ? std::optional<std::string_view>(evidence->reference) : std::nullopt,
                          evidence ? std::optional<std::string_view>(evidence->sha256) : std::nullopt,
                          imported.detail, static_cast<int64_t>(std::min<size_t>(attempts, UINT32_MAX)),
                          claim.claimed_at_ms, now_ms));
  return stmt.run();
}

// The claim now belongs to the job, unless another worker took it meanwhile.
Status hand_claim_to_job(sqlite3* db, const MaintenanceClaim& claim, const std::string& job_id) {
  QH_TRY_STATUS(maintenance_claim_key_validate(claim.key));
  // The job id becomes the claim's worker_id, so it must pass the worker id rules; the table
  // allows 1 to 80 characters and job ids are 16 to 36.
  QH_TRY_ASSIGN(worker_id, validate_worker_id(job_id));
  QH_TRY_ASSIGN(repository_id, sql_positive_id(claim.key.repository_id, "Repository ID"));
  QH_TRY_ASSIGN(issue_number, sql_positive_id(claim.key.issue_number, "Issue number"));
  // The current worker_id is part of the match. If another worker has taken the claim, the update
  // changes no row, and that is not an error.
  QH_TRY_ASSIGN(stmt, Statement::prepare(db,
                                         "UPDATE maintenance_claims SET worker_id=?5 WHERE repository_id=?1 AND "
                                         "issue_number=?2 AND admitted_issue_digest=?3 AND policy_version=?4 AND "
                                         "worker_id=?6"));
  QH_TRY_STATUS(stmt.bind(repository_id, issue_number, claim.key.admitted_issue_digest, claim.key.policy_version,
                          worker_id, claim.worker_id));
  return stmt.run();
}

}  // namespace

Status legacy_claims_import(sqlite3* db, const fs::path& data_home, int64_t now_ms) {
  QH_TRY_ASSIGN(claims, maintenance_claims_read_all(db));
  for (const auto& claim : claims) {
    const std::string natural_key = job_natural_key_format(claim.key.repository_id, claim.key.issue_number,
                                                           claim.key.admitted_issue_digest, claim.key.policy_version);
    // Claims that already became jobs are skipped, so running the import again adds nothing.
    QH_TRY_ASSIGN(exists, job_with_key_exists(db, natural_key));
    if (exists) continue;
    // The key is checked only for claims that are to be imported; one invalid key fails the whole
    // migration.
    QH_TRY_STATUS(maintenance_claim_key_validate(claim.key));
    QH_TRY_ASSIGN(attempts, maintenance_attempts_read(db, claim.key));
    const std::optional<FoundEvidence> evidence = find_evidence(data_home, claim.key);
    const std::string repository =
        evidence ? evidence->repository : enrolled_repository_name(data_home, claim.key.repository_id);
    // The id is made before the state is chosen because the retry hints in the detail name it.
    const std::string job_id = job_id_new();
    const ImportedState imported = imported_state(attempts, evidence.has_value(), job_id);
    QH_TRY_STATUS(insert_job(db, claim, job_id, natural_key, repository, evidence, imported, attempts.size(), now_ms));
    // The event has no from state, because the job did not exist before it. Its detail is
    // sanitised by job_store_append_event.
    QH_TRY_STATUS(job_store_append_event(db, job_id, now_ms, JobEventKind::Migrated, std::nullopt, imported.state,
                                         "quillhart", "imported from the 0.7.0 claim store: " + imported.detail));
    QH_TRY_STATUS(hand_claim_to_job(db, claim, job_id));
  }
  return ok_status();
}

}  // namespace qh
