#pragma once
// The evidence record of one attempt and the bundle made from it: the
// admission checks that give the record its shape, the verification status
// of every run, the redacted `evidence.json` (an exact file format that
// other tools re-hash), its SHA-256 and the draft pull request's body.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "maintenance/evidence/evidence_records.h"
#include "maintenance/job_records.h"

namespace qh {

enum class FailureKind : uint8_t { Regression, Infrastructure, Unknown };
enum class PolicyResult : uint8_t { Passed, Failed, NotChecked };
enum class CostSource : uint8_t { Estimate, ProviderReported, Unknown };
enum class VerificationStatus : uint8_t { Passed, Failed, Missing, Skipped, TimedOut, Stale, Incomplete };

std::string_view verification_status_name(VerificationStatus status);

// A declared command: the absolute program and its arguments, and the
// directory relative to the job workspace.
struct EvidenceCommand {
  std::vector<std::string> argv;
  std::string cwd;
};

struct EvidenceCheck {
  std::string id;
  EvidenceCommand command;
  std::optional<CapturedRun> run;
};

struct EvidenceAttempt {
  std::string provider;
  std::string cli_version;
  std::string outcome;
  std::optional<std::string> category;
};

struct EvidenceHandoff {
  std::string from;
  std::string to;
  std::string reason;
  std::string category;
  std::string package_sha256;
  std::map<std::string, uint64_t> redactions;
  std::map<std::string, uint64_t> summary_redactions;
  bool summary_truncated = false;
};

struct EvidenceInput {
  std::string job_id;  // a UUID
  uint64_t repository_id = 0;
  std::string repository;  // owner/name
  uint64_t issue_number = 0;
  std::string revision_digest;
  std::string base_sha;
  EvidenceBinding binding;
  std::string diff_sha256;
  std::string bug;
  std::string fix;
  EvidenceCommand reproduction;
  std::string expected_failure;
  uint32_t expected_base_exit = 1;
  std::optional<CapturedRun> base_run;
  std::optional<CapturedRun> fixed_run;
  FailureKind failure_kind = FailureKind::Regression;
  std::vector<EvidenceCheck> checks;
  std::string policy_revision;
  std::string actor;
  PolicyResult policy_result = PolicyResult::Passed;
  std::vector<std::string> changed_paths;
  std::vector<EvidenceAttempt> attempts;
  std::vector<EvidenceHandoff> handoffs;
  CostSource cost_source = CostSource::Unknown;
  std::string currency = "USD";
  std::optional<double> amount;
  std::vector<std::string> limitations;
};

struct EvidenceBundle {
  std::string evidence_json;  // the exact bytes of evidence.json
  std::string pr_body;        // the exact text of pr-body.md
  std::string evidence_sha256;
  bool verified = false;
  // Every required check that did not pass, in the document's order, as
  // "required check {id} {why}".
  std::vector<std::string> unverified_checks;
};

// The bounds a record must keep.
inline constexpr size_t kEvidenceMaxChecks = 100;
inline constexpr size_t kEvidenceMaxAttempts = 100;
inline constexpr size_t kEvidenceMaxCheckIdBytes = 120;
inline constexpr size_t kEvidenceMaxArgv = 128;
inline constexpr size_t kEvidenceMaxArgBytes = 8192;
inline constexpr size_t kEvidenceMaxStreamBytes = 1024 * 1024;

// Nothing, or "Evidence commands require an absolute executable and bounded
// argv", "Invalid command argument", "Command cwd must stay relative to the
// job workspace".
Status evidence_command_check(const std::vector<std::string>& argv, std::string_view cwd);

// The record's shape, checked in a fixed order; the first failing check's
// message is the whole error.
Status evidence_admission_check(const EvidenceInput& input, const EvidenceBinding& current);

// How a run holds up against the binding, the declared command and the
// exit status it must end with, and why it does not pass: a phrase that
// follows the run's name ("timed out", "printed nothing, so the evidence
// cannot show it ran"), empty when it passes.
struct RunVerdict {
  VerificationStatus status = VerificationStatus::Missing;
  std::string why;
};
RunVerdict run_verification_verdict(const std::optional<CapturedRun>& run, const EvidenceBinding& binding,
                                   const std::vector<std::string>& argv, std::string_view cwd, int64_t expected_exit);
// The verdict's status.
VerificationStatus run_verification_status(const std::optional<CapturedRun>& run, const EvidenceBinding& binding,
                                           const std::vector<std::string>& argv, std::string_view cwd,
                                           int64_t expected_exit);

nlohmann::json evidence_binding_to_json(const EvidenceBinding& binding);
// The run object of evidence.json, or null.
nlohmann::json evidence_run_to_json(const std::optional<CapturedRun>& run);

// The job's attempt rows as the record lists them (running rows left out).
std::vector<EvidenceAttempt> evidence_attempts_from_rows(const std::vector<JobAttemptRow>& rows);

// The redaction pass: every string redacted in place, `argv` arrays by the
// argv rule (a secret passed as the argument after its flag); each rule's
// replacements added to `counts`. Member names stay.
void redact_evidence_value(nlohmann::json& value, std::map<std::string, uint64_t>& counts);
void redact_evidence_argv(nlohmann::json& argv, std::map<std::string, uint64_t>& counts);

// Admits the record, judges it, and builds evidence.json, its digest and
// the pull request body. Nothing is written.
Result<EvidenceBundle> validate_evidence(const EvidenceInput& input, const EvidenceBinding& current);

// The draft pull request's body from the redacted document.
std::string render_pr_body(const nlohmann::json& document, std::string_view evidence_sha256);
// A value as Markdown text: control characters become spaces, Markdown's
// punctuation gets a backslash; anything but a string gives "".
std::string markdown_escape(const nlohmann::json& value);

// Where issue links in pull request bodies point.
inline constexpr std::string_view kGithubWebOrigin = "https://github.com";

}  // namespace qh
