// The evidence record judged and written down: each run's verification
// status, the document with every text redacted, its bytes and digest.

#include "maintenance/evidence/evidence_bundle.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "core/text.h"
#include "json/writer.h"
#include "maintenance/job_store/job_model.h"
#include "redact/redact.h"

namespace qh {

namespace {

// Written into every record as its integrity field.
constexpr std::string_view kIntegrity = "SHA-256 digest only; no author authentication or signature";
// Appended to the limitations when redaction changed the reproduction's command or expected
// failure.
constexpr std::string_view kContextLimitation =
    "Redaction removed required reproduction context; verification is incomplete.";
// Appended to the limitations when the record has no required checks.
constexpr std::string_view kNoChecksLimitation =
    "Required check definitions were not supplied; verification is incomplete.";

std::string_view run_status_name(RunStatus status) {
  switch (status) {
    case RunStatus::Completed: return "completed";
    case RunStatus::Skipped: return "skipped";
    // Any status other than Completed and Skipped is named timed_out.
    default: return "timed_out";
  }
}

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::Regression: return "regression";
    case FailureKind::Infrastructure: return "infrastructure";
    // Any kind other than Regression and Infrastructure is named unknown.
    default: return "unknown";
  }
}

std::string_view policy_result_name(PolicyResult result) {
  switch (result) {
    case PolicyResult::Passed: return "passed";
    case PolicyResult::Failed: return "failed";
    // Any result other than Passed and Failed is named not_checked.
    default: return "not_checked";
  }
}

std::string_view cost_source_name(CostSource source) {
  switch (source) {
    case CostSource::Estimate: return "estimate";
    case CostSource::ProviderReported: return "provider_reported";
    // Any source other than Estimate and ProviderReported is named unknown.
    default: return "unknown";
  }
}

// Sums the per-rule counts, so a rule found in several texts adds up.
void add_counts(std::map<std::string, uint64_t>& into, const std::map<std::string, uint64_t>& counts) {
  for (const auto& [rule, n] : counts) into[rule] += n;
}

nlohmann::json counts_to_json(const std::map<std::string, uint64_t>& counts) {
  nlohmann::json out = nlohmann::json::object();
  // Keys come out in the map's sorted order.
  for (const auto& [rule, n] : counts) out[rule] = n;
  return out;
}

nlohmann::json command_argv_json(const std::vector<std::string>& argv) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& a : argv) out.push_back(a);
  return out;
}

// Only the base run is searched: the failure text must appear in its stdout or stderr, and a
// missing base run never shows it.
bool failure_seen(const EvidenceInput& input) {
  if (!input.base_run) return false;
  return input.base_run->stdout_text.find(input.expected_failure) != std::string::npos ||
         input.base_run->stderr_text.find(input.expected_failure) != std::string::npos;
}

// Redacting the reproduction's own texts must leave them as they are, or the
// record no longer shows what was run and what it had to print.
bool reproduction_context_complete(const EvidenceInput& input) {
  if (redact_secrets(input.expected_failure).text != input.expected_failure) return false;
  nlohmann::json argv = command_argv_json(input.reproduction.argv);
  // A copy is taken before redaction, so a change to even one element marks the context
  // incomplete.
  const nlohmann::json before = argv;
  // These counts are discarded; only whether the argv changed matters here.
  std::map<std::string, uint64_t> trial;
  redact_evidence_argv(argv, trial);
  return argv == before;
}

}  // namespace

std::string_view verification_status_name(VerificationStatus status) {
  switch (status) {
    case VerificationStatus::Passed: return "passed";
    case VerificationStatus::Failed: return "failed";
    case VerificationStatus::Missing: return "missing";
    case VerificationStatus::Skipped: return "skipped";
    case VerificationStatus::TimedOut: return "timed_out";
    case VerificationStatus::Stale: return "stale";
    default: return "incomplete";
  }
}

// The tests run in a fixed order, and a run with several problems is reported by the first:
// missing, stale binding, another command, skipped, timed out, then cut output, no exit, no tool
// version or no output. Example: exit 1 with expected_exit 1 passes; exit 0 with expected 1 fails
// with "exited 0, not 1".
RunVerdict run_verification_verdict(const std::optional<CapturedRun>& run, const EvidenceBinding& binding,
                                   const std::vector<std::string>& argv, std::string_view cwd, int64_t expected_exit) {
  using S = VerificationStatus;
  if (!run) return {S::Missing, "has no recorded run"};
  if (run->binding != binding) return {S::Stale, "ran on another head, policy or regression test"};
  // argv must match the declared command element by element, and cwd must match exactly.
  if (run->argv != argv || run->cwd != cwd) return {S::Incomplete, "ran another command than the declared one"};
  if (run->status == RunStatus::Skipped) return {S::Skipped, "was skipped"};
  if (run->status == RunStatus::TimedOut) return {S::TimedOut, "timed out"};
  // A run passes or fails only when the record shows all of it.
  if (!run->output_complete) return {S::Incomplete, "had its output cut short"};
  if (!run->exit_code) return {S::Incomplete, "ended without an exit status"};
  if (trim(run->tool_version).empty()) return {S::Incomplete, "has no tool version"};
  if (trim(run->stdout_text).empty() && trim(run->stderr_text).empty()) {
    return {S::Incomplete, "printed nothing, so the evidence cannot show it ran"};
  }
  if (*run->exit_code == expected_exit) return {S::Passed, ""};
  return {S::Failed, fmt::format("exited {}, not {}", *run->exit_code, expected_exit)};
}

// Same result as run_verification_verdict, with the reason dropped.
VerificationStatus run_verification_status(const std::optional<CapturedRun>& run, const EvidenceBinding& binding,
                                           const std::vector<std::string>& argv, std::string_view cwd,
                                           int64_t expected_exit) {
  return run_verification_verdict(run, binding, argv, cwd, expected_exit).status;
}

nlohmann::json evidence_binding_to_json(const EvidenceBinding& binding) {
  return nlohmann::json{{"head_sha", binding.head_sha},
                        {"policy_sha256", binding.policy_sha256},
                        {"test_artifact_sha256", binding.test_artifact_sha256}};
}

nlohmann::json evidence_run_to_json(const std::optional<CapturedRun>& run) {
  // An absent run is written as JSON null.
  if (!run) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  out["argv"] = command_argv_json(run->argv);
  out["binding"] = evidence_binding_to_json(run->binding);
  out["cwd"] = run->cwd;
  out["duration_ms"] = run->duration_ms;
  // A run without an exit code records null rather than a number.
  out["exit_code"] = run->exit_code ? nlohmann::json(*run->exit_code) : nlohmann::json(nullptr);
  out["output_complete"] = run->output_complete;
  out["status"] = run_status_name(run->status);
  out["stderr"] = run->stderr_text;
  out["stdout"] = run->stdout_text;
  out["tool_version"] = run->tool_version;
  return out;
}

std::vector<EvidenceAttempt> evidence_attempts_from_rows(const std::vector<JobAttemptRow>& rows) {
  std::vector<EvidenceAttempt> out;
  for (const auto& row : rows) {
    // Attempts still running are left out of the evidence.
    if (row.outcome == AttemptOutcome::Running) continue;
    EvidenceAttempt a;
    a.provider = row.provider;
    a.cli_version = row.cli_version.value_or("unknown");
    a.outcome = std::string(attempt_outcome_text(row.outcome));
    // A provider outcome other than "completed" is used as the category. Otherwise the failure
    // category is used, and with neither the category stays unset.
    if (row.provider_outcome && *row.provider_outcome != "completed") {
      a.category = *row.provider_outcome;
    } else if (row.failure_category) {
      a.category = std::string(failure_category_text(*row.failure_category));
    }
    out.push_back(std::move(a));
  }
  return out;
}

void redact_evidence_argv(nlohmann::json& argv, std::map<std::string, uint64_t>& counts) {
  std::vector<std::string> original;
  original.reserve(argv.size());
  // Non-string items become empty strings, so the result is always an array of strings of the same
  // length.
  for (const auto& item : argv) original.push_back(item.is_string() ? item.get<std::string>() : std::string());
  std::vector<std::string> redacted;
  redacted.reserve(original.size());
  for (const auto& text : original) {
    RedactionResult r = redact_secrets(text);
    add_counts(counts, r.counts);
    redacted.push_back(std::move(r.text));
  }
  std::vector<std::string> out = redacted;
  // Each neighbouring pair is also redacted as one text. If redacting "flag value" together
  // changes more than redacting each item alone did, the value is replaced whole, and the pair's
  // counts are added on top of the single-item counts.
  for (size_t i = 0; i + 1 < original.size(); ++i) {
    // A value after its flag is a secret only when the two are read together.
    RedactionResult joined = redact_secrets(original[i] + " " + original[i + 1]);
    if (joined.text != redacted[i] + " " + redacted[i + 1]) {
      out[i + 1] = "[REDACTED]";
      add_counts(counts, joined.counts);
    }
  }
  argv = nlohmann::json::array();
  for (auto& text : out) argv.push_back(std::move(text));
}

// Walks every string in the document. An array under the key "argv", at any depth, is redacted as
// an argument vector so that flag pairs are caught; object keys themselves are left as they are.
void redact_evidence_value(nlohmann::json& value, std::map<std::string, uint64_t>& counts) {
  if (value.is_string()) {
    RedactionResult r = redact_secrets(value.get_ref<const std::string&>());
    add_counts(counts, r.counts);
    value.get_ref<std::string&>() = std::move(r.text);
  } else if (value.is_array()) {
    for (auto& item : value) redact_evidence_value(item, counts);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "argv" && it->is_array()) {
        redact_evidence_argv(*it, counts);
      } else {
        redact_evidence_value(*it, counts);
      }
    }
  }
}

Result<EvidenceBundle> validate_evidence(const EvidenceInput& input, const EvidenceBinding& current) {
  QH_TRY_STATUS(evidence_admission_check(input, current));

  // The base run must have been recorded on the base commit, but with the current policy and test
  // artifact digests.
  const EvidenceBinding base_binding{input.base_sha, current.policy_sha256, current.test_artifact_sha256};
  const VerificationStatus base_result = run_verification_status(
      input.base_run, base_binding, input.reproduction.argv, input.reproduction.cwd, input.expected_base_exit);
  const VerificationStatus fixed_result =
      run_verification_status(input.fixed_run, current, input.reproduction.argv, input.reproduction.cwd, 0);
  const bool context_complete = reproduction_context_complete(input);
  // The reproduction counts as verified only if both runs passed, the expected failure text showed
  // in the base output, redaction left its context intact and the failure was classed as a
  // regression.
  const bool reproduction_verified = base_result == VerificationStatus::Passed &&
                                     fixed_result == VerificationStatus::Passed && failure_seen(input) &&
                                     context_complete && input.failure_kind == FailureKind::Regression;

  std::vector<const EvidenceCheck*> checks;
  for (const auto& c : input.checks) checks.push_back(&c);
  // Checks are judged and written in ID order, so the document does not depend on the input order.
  std::stable_sort(checks.begin(), checks.end(),
                   [](const EvidenceCheck* a, const EvidenceCheck* b) { return a->id < b->id; });
  // Starts false when there are no checks, so a record without required checks is never verified.
  bool checks_pass = !checks.empty();
  std::vector<std::string> unverified_checks;
  nlohmann::json check_docs = nlohmann::json::array();
  for (const EvidenceCheck* c : checks) {
    const RunVerdict verdict = run_verification_verdict(c->run, current, c->command.argv, c->command.cwd, 0);
    const VerificationStatus status = verdict.status;
    if (status != VerificationStatus::Passed) {
      checks_pass = false;
      // Each failing check adds a line such as "required check lint timed out" for the caller.
      unverified_checks.push_back(fmt::format("required check {} {}", c->id, verdict.why));
    }
    nlohmann::json doc = nlohmann::json::object();
    doc["id"] = c->id;
    doc["argv"] = command_argv_json(c->command.argv);
    doc["cwd"] = c->command.cwd;
    doc["result"] = verification_status_name(status);
    doc["artifact"] = "evidence.json";
    doc["observation"] = evidence_run_to_json(c->run);
    check_docs.push_back(std::move(doc));
  }
  // Overall verification also needs the policy result to be Passed.
  const bool verified = reproduction_verified && checks_pass && input.policy_result == PolicyResult::Passed;

  std::vector<std::string> limitations = input.limitations;
  if (!context_complete) limitations.emplace_back(kContextLimitation);
  if (checks.empty()) limitations.emplace_back(kNoChecksLimitation);

  // Changed paths are sorted and their duplicates dropped before they are recorded.
  std::vector<std::string> paths = input.changed_paths;
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  nlohmann::json doc = nlohmann::json::object();
  doc["schema_version"] = 1;
  doc["job_id"] = input.job_id;
  doc["issue"] = {{"repository_id", input.repository_id},
                  {"repository", input.repository},
                  {"number", input.issue_number},
                  {"revision_digest", input.revision_digest}};
  doc["git"] = {{"base_sha", input.base_sha}, {"head_sha", input.binding.head_sha}, {"diff_sha256", input.diff_sha256}};
  doc["binding"] = evidence_binding_to_json(input.binding);
  doc["bug"] = input.bug;
  doc["fix"] = input.fix;
  nlohmann::json repro = nlohmann::json::object();
  repro["argv"] = command_argv_json(input.reproduction.argv);
  repro["cwd"] = input.reproduction.cwd;
  repro["expected_base_exit"] = input.expected_base_exit;
  repro["expected_failure"] = input.expected_failure;
  repro["failure_kind"] = failure_kind_name(input.failure_kind);
  repro["context_complete"] = context_complete;
  repro["verified"] = reproduction_verified;
  repro["base_result"] = verification_status_name(base_result);
  repro["fixed_result"] = verification_status_name(fixed_result);
  repro["base"] = evidence_run_to_json(input.base_run);
  repro["fixed"] = evidence_run_to_json(input.fixed_run);
  doc["reproduction"] = std::move(repro);
  doc["checks"] = std::move(check_docs);
  nlohmann::json policy = nlohmann::json::object();
  policy["revision"] = input.policy_revision;
  policy["digest"] = input.binding.policy_sha256;
  policy["actor"] = input.actor;
  policy["result"] = policy_result_name(input.policy_result);
  // command_argv_json only turns a string list into a JSON array; because the key is not argv,
  // these paths are redacted as plain strings.
  policy["changed_paths"] = command_argv_json(paths);
  doc["policy"] = std::move(policy);
  nlohmann::json attempts = nlohmann::json::array();
  for (const auto& a : input.attempts) {
    attempts.push_back({{"provider", a.provider},
                        {"cli_version", a.cli_version},
                        {"outcome", a.outcome},
                        {"category", a.category ? nlohmann::json(*a.category) : nlohmann::json(nullptr)}});
  }
  doc["attempts"] = std::move(attempts);
  nlohmann::json handoffs = nlohmann::json::array();
  for (const auto& h : input.handoffs) {
    handoffs.push_back({{"from", h.from},
                        {"to", h.to},
                        {"reason", h.reason},
                        {"category", h.category},
                        {"package_sha256", h.package_sha256},
                        {"redactions", counts_to_json(h.redactions)},
                        {"summary_redactions", counts_to_json(h.summary_redactions)},
                        {"summary_truncated", h.summary_truncated}});
  }
  doc["handoffs"] = std::move(handoffs);
  doc["cost"] = {{"source", cost_source_name(input.cost_source)},
                 {"currency", input.currency},
                 {"amount", input.amount ? nlohmann::json(*input.amount) : nlohmann::json(nullptr)}};
  // Limitations are likewise redacted as plain strings, since their key is not argv.
  doc["limitations"] = command_argv_json(limitations);
  doc["verified"] = verified;
  doc["integrity"] = kIntegrity;

  // Redaction runs over the finished document after verified is decided. Its totals are added
  // afterwards, so the redactions field itself is not redacted.
  std::map<std::string, uint64_t> counts;
  redact_evidence_value(doc, counts);
  doc["redactions"] = counts_to_json(counts);

  JsonWriter w(JsonStyle::Pretty);
  w.json_value(doc);
  QH_TRY_ASSIGN(text, std::move(w).finish());
  // The trailing newline is part of the hashed bytes, so the digest covers exactly what
  // evidence_json holds.
  text.push_back('\n');
  EvidenceBundle bundle;
  bundle.evidence_sha256 = sha256_hex(text);
  // The PR body is rendered from the redacted document, with the digest passed along.
  bundle.pr_body = render_pr_body(doc, bundle.evidence_sha256);
  bundle.evidence_json = std::move(text);
  bundle.verified = verified;
  bundle.unverified_checks = std::move(unverified_checks);
  return bundle;
}

}  // namespace qh
