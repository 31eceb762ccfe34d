// The shape an evidence record must have before it is judged: bound to the
// present head, policy and test artifact, exact identifiers, descriptive
// texts present, commands and captured output within fixed bounds.

#include <cmath>
#include <filesystem>
#include <set>

#include "core/random.h"
#include "core/text.h"
#include "maintenance/evidence/evidence_bundle.h"
#include "maintenance/job_validate.h"

namespace qh {

namespace {

bool admission_blank(std::string_view text) { return trim(text).empty(); }

// Accepts full Git object IDs only: 40 lowercase hex digits for SHA-1 or 64 for SHA-256.
// Abbreviated or uppercase IDs fail.
bool admission_object_id(std::string_view text) { return is_lower_hex(text, 40) || is_lower_hex(text, 64); }

// Allows only letters, digits, '-', '.' and '_', and refuses "." and "..", so a part can never
// hold a slash.
bool admission_name_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool admission_repository(std::string_view name) {
  // Splits at the first slash; a second slash lands in the name part and fails there, so "a/b/c"
  // is refused.
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  return admission_name_part(name.substr(0, slash)) && admission_name_part(name.substr(slash + 1));
}

bool admission_currency(std::string_view currency) {
  // Example: "USD" passes, while "usd" and "US" fail.
  if (currency.size() != 3) return false;
  for (char c : currency) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

bool admission_streams_fit(const CapturedRun& run) {
  return run.stdout_text.size() <= kEvidenceMaxStreamBytes && run.stderr_text.size() <= kEvidenceMaxStreamBytes;
}

}  // namespace

Status evidence_command_check(const std::vector<std::string>& argv, std::string_view cwd) {
  // The program must be an absolute path, and argv must hold between one and kEvidenceMaxArgv
  // entries.
  if (argv.empty() || argv.size() > kEvidenceMaxArgv || argv.front().empty() || argv.front().front() != '/') {
    return AppError("Evidence commands require an absolute executable and bounded argv");
  }
  for (const auto& arg : argv) {
    if (arg.size() > kEvidenceMaxArgBytes || arg.find('\0') != std::string::npos) {
      return AppError("Invalid command argument");
    }
  }
  // Example: "build/out" passes, while "", "/tmp" and "a/../b" fail.
  bool cwd_ok = !cwd.empty() && cwd.front() != '/' && cwd.find('\0') == std::string_view::npos;
  if (cwd_ok) {
    for (const auto& part : std::filesystem::path(cwd)) {
      if (part == ".." || part.has_root_directory()) cwd_ok = false;
    }
  }
  if (!cwd_ok) return AppError("Command cwd must stay relative to the job workspace");
  return ok_status();
}

Status evidence_admission_check(const EvidenceInput& input, const EvidenceBinding& current) {
  // The binding is compared first, so a record for another head, policy or test artifact fails
  // before any other field is inspected.
  if (input.binding != current) {
    return AppError("Evidence does not match the current head, policy, or test artifact");
  }
  if (!admission_object_id(input.base_sha) || !admission_object_id(input.binding.head_sha)) {
    return AppError("Use full lowercase Git object IDs");
  }
  // The policy and test artifact digests, the issue revision digest and the diff digest must each
  // be 64 lowercase hex digits.
  for (std::string_view digest : {std::string_view(input.binding.policy_sha256),
                                  std::string_view(input.binding.test_artifact_sha256),
                                  std::string_view(input.revision_digest), std::string_view(input.diff_sha256)}) {
    if (!is_lower_hex(digest, 64)) return AppError("Evidence requires full lowercase SHA-256 digests");
  }
  if (!uuid_parse(input.job_id).ok()) return AppError("Evidence needs a job UUID");
  if (input.repository_id == 0 || input.issue_number == 0) return AppError("Evidence needs repository and issue IDs");
  if (!admission_repository(input.repository)) return AppError("Use an owner/repository name");
  if (admission_blank(input.bug) || admission_blank(input.fix)) return AppError("Describe the bug and fix");
  if (admission_blank(input.policy_revision) || admission_blank(input.actor)) {
    return AppError("Record the controller policy revision and actor");
  }
  // The reproduction must fail on the base commit: its expected exit must lie in 1 to 255, so 0 is
  // refused, and the expected failure text must not be blank.
  if (input.expected_base_exit < 1 || input.expected_base_exit > 255 || admission_blank(input.expected_failure)) {
    return AppError("Define the expected regression failure");
  }
  if (!admission_currency(input.currency)) return AppError("Use a three-letter currency code");
  // An absent amount is allowed with any cost source. A present one must be finite, at least zero,
  // and come from a known source.
  if (input.amount) {
    if (!std::isfinite(*input.amount) || *input.amount < 0) return AppError("Cost must be nonnegative and finite");
    if (input.cost_source == CostSource::Unknown) return AppError("Unknown cost cannot include an amount");
  }
  if (input.checks.size() > kEvidenceMaxChecks || input.attempts.size() > kEvidenceMaxAttempts) {
    return AppError("Too many evidence records");
  }
  // The set holds views into input.checks, which outlives the loop; insert reports a repeated ID
  // by returning false.
  std::set<std::string_view> ids;
  for (const auto& check : input.checks) {
    if (admission_blank(check.id) || check.id.size() > kEvidenceMaxCheckIdBytes || !ids.insert(check.id).second) {
      return AppError("Required check IDs must be unique and nonempty");
    }
    QH_TRY_STATUS(evidence_command_check(check.command.argv, check.command.cwd));
  }
  QH_TRY_STATUS(evidence_command_check(input.reproduction.argv, input.reproduction.cwd));
  // Output sizes are checked only after every command shape has passed, so a bad command is
  // reported first.
  for (const auto& check : input.checks) {
    if (check.run && !admission_streams_fit(*check.run)) {
      return AppError("Captured output exceeds the evidence limit");
    }
  }
  // The base and fixed runs are each optional; only recorded ones are measured.
  for (const auto* run : {&input.base_run, &input.fixed_run}) {
    if (*run && !admission_streams_fit(**run)) return AppError("Captured output exceeds the evidence limit");
  }
  return ok_status();
}

}  // namespace qh
