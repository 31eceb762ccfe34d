// The evidence of a fixed attempt: everything the controller measured and
// knows about the fix, judged and rendered as evidence.json and the pull
// request body, written once into a new attempt directory and recorded on
// the job and on the claim attempt.

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/never_destroyed.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/random.h"
#include "core/text.h"
#include "json/strict_reader.h"
#include "maintenance/evidence/evidence_bundle.h"
#include "maintenance/job/handoff_decision.h"
#include "maintenance/job/bundle.h"
#include "maintenance/job/git_ops.h"
#include "maintenance/job/job_steps.h"
#include "maintenance/job_store/job_attempts.h"
#include "maintenance/job_store/job_evidence.h"
#include "maintenance/policy/contract.h"
#include "maintenance/policy/policy_json.h"
#include "maintenance/workspace/maintenance_workspace.h"
#include "platform/platform.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// Fixed sentence used as the evidence's description of the fix.
constexpr std::string_view kFixSentence = "Apply the allowed-path change and re-run the controller checks.";
// Always listed. The handoff and resumed limitations are added by build_evidence_bundle only when
// handoff records exist or a resumed run waited.
constexpr std::string_view kDurationLimitation = "Command durations are wall-clock measurements of the controller checks.";
constexpr std::string_view kHandoffLimitation =
    "A provider stopped at its own limit or balance; the job continued with another provider through the redacted "
    "handoff package and its ledger receipt.";
constexpr std::string_view kResumedLimitation =
    "The job waited for a provider and continued in a later attempt; the reproduction and checks above ran in this "
    "attempt.";

// argv is the program followed by its arguments in order, with the command's working directory.
EvidenceCommand evidence_command_of(const MaintenanceCommand& command) {
  EvidenceCommand c;
  c.argv.push_back(command.program);
  c.argv.insert(c.argv.end(), command.args.begin(), command.args.end());
  c.cwd = command.cwd;
  return c;
}

// Reads an unsigned duration_ms from an object. A non-object, a missing member, or a value that is
// not an unsigned number all fail with the given message.
Result<uint64_t> evidence_duration_of(const nlohmann::json& object, std::string_view message) {
  if (!object.is_object()) return AppError(std::string(message));
  auto it = object.find("duration_ms");
  if (it == object.end() || !it->is_number_unsigned()) return AppError(std::string(message));
  return it->get<uint64_t>();
}

// The durations evidence.json holds: the base run, the fixed run, then each
// check in the document's order.
Result<std::vector<uint64_t>> evidence_durations_read(std::string_view evidence_json) {
  // Reads the durations back out of the rendered evidence so they can be compared with what was
  // measured.
  QH_TRY_ASSIGN(doc, json_parse_strict(evidence_json));
  // Absent members resolve to this shared null value. A lookup under a missing parent, such as a
  // document without "reproduction", therefore reaches evidence_duration_of and fails there with
  // its message.
  static const NeverDestroyed<nlohmann::json> missing;
  const auto member = [](const nlohmann::json& v, const char* name) -> const nlohmann::json& {
    if (!v.is_object()) return *missing;
    auto it = v.find(name);
    return it == v.end() ? *missing : *it;
  };
  const nlohmann::json& repro = member(doc, "reproduction");
  std::vector<uint64_t> out;
  QH_TRY_ASSIGN(base, evidence_duration_of(member(repro, "base"), "evidence is missing a duration"));
  QH_TRY_ASSIGN(fixed, evidence_duration_of(member(repro, "fixed"), "evidence is missing a duration"));
  out.push_back(base);
  out.push_back(fixed);
  const nlohmann::json& checks = member(doc, "checks");
  // A missing or non-array "checks" fails; an empty array yields only the two reproduction
  // durations.
  if (!checks.is_array()) return AppError("checks missing");
  for (const auto& check : checks) {
    QH_TRY_ASSIGN(ms, evidence_duration_of(member(check, "observation"), "check evidence is missing a duration"));
    out.push_back(ms);
  }
  return out;
}

// The measured durations in the document's order: the base run, the fixed
// run, then each check paired by its id (the document lists checks by id,
// the checks step ran them in the contract's order).
std::vector<uint64_t> measured_durations(const CheckRun& base, const JobFixRuns& fix) {
  // Pointers let the checks be reordered without copying the commands and runs.
  std::vector<const std::pair<MaintenanceCommand, CheckRun>*> checks;
  for (const auto& c : fix.checks) checks.push_back(&c);
  // Sorting by id reproduces the document's check order; for example, contract order "unit",
  // "lint" becomes "lint", "unit", and stable_sort keeps contract order for equal ids.
  std::stable_sort(checks.begin(), checks.end(), [](const auto* a, const auto* b) { return a->first.id < b->first.id; });
  // base.duration_ms is 0 when the run had no base run, since the caller then passes a default
  // CheckRun.
  std::vector<uint64_t> out = {base.duration_ms, fix.reproduction.duration_ms};
  for (const auto* c : checks) out.push_back(c->second.duration_ms);
  return out;
}

}  // namespace

Result<std::string> parse_maintenance_job_id(std::string_view job_id) {
  // A job id must be "job-" followed by 32 characters, 36 in all; anything else fails before
  // uuid_parse sees it.
  if (job_id.size() != 36 || !job_id.starts_with("job-")) {
    return AppError(fmt::format("job {} has no UUID form", job_id));
  }
  return uuid_parse(job_id.substr(4));
}

Status evidence_dir_create_fresh(const EvidenceBundle& bundle, const fs::path& dir) {
  // The directory must be newly created; its error is re-raised with the OS error number and a
  // note to create a new evidence directory.
  if (Status made = create_new_private_dir(dir); !made.ok()) {
    return AppError::from_errno(made.error().os_error(), fmt::format("create {}", display_path(dir)))
        .context("Create a new evidence directory");
  }
  // Both files are created without replacing anything and flushed. Then the directory and its
  // parent are synced, in that order, so the new entries are on stable storage too.
  QH_TRY_STATUS(path_full_fsync(dir / "evidence.json", bundle.evidence_json));
  QH_TRY_STATUS(path_full_fsync(dir / "pr-body.md", bundle.pr_body));
  QH_TRY_STATUS(platform::sync_directory(dir));
  return platform::sync_directory(dir.parent_path());
}

Result<std::variant<std::string, StepFailure>> build_evidence_bundle(MaintenanceRunContext& ctx, JobRunState& run,
                                                                     const JobFixRuns& fix) {
  using Out = std::variant<std::string, StepFailure>;
  QH_TRY_STATUS(job_deadline_passed(ctx.stop));
  JobTransition t;
  t.event_detail = "building the evidence bundle";
  // The verified head goes on the job with its evidence, so that a retry
  // can publish it.
  t.head_sha = fix.head_sha;
  QH_TRY_STATUS(maintenance_job_transition(ctx, run, JobState::EvidenceGenerating, t));
  // The run's head is updated only after the transition succeeds, so it matches what the job
  // recorded.
  run.head_sha = fix.head_sha;

  const MaintenanceContract& contract = ctx.contract;
  // The changed paths are checked against the contract again before evidence is built; a violation
  // returns an error rather than a StepFailure.
  QH_TRY_ASSIGN(changed, git_diff_name_only(ctx.workspace, contract.base_sha));
  if (Status allowed = maintenance_patch_paths_check(contract, changed); !allowed.ok()) {
    return policy_violation_error(allowed.error().message());
  }
  QH_TRY_ASSIGN(diff, maintenance_git_run(ctx.workspace, {"diff", contract.base_sha, "HEAD"}));
  if (!is_valid_utf8(diff.out)) return AppError("git diff printed text that is not UTF-8");
  // The diff text and the serialized policy are each bound into the evidence by their SHA-256.
  const std::string diff_sha256 = sha256_hex(diff.out);
  QH_TRY_ASSIGN(policy_json, maintenance_policy_to_json(ctx.policy));
  const std::string policy_sha256 = sha256_hex(policy_json);

  std::vector<std::string> limitations = {std::string(kDurationLimitation)};
  // The store is needed both for the attempt list and for recording evidence; this check runs
  // after the job transition.
  if (ctx.store == nullptr) return AppError("the run has no job store");
  QH_TRY_ASSIGN(rows, job_store_list_attempts(*ctx.store, ctx.lease.tenant_id, ctx.job_id));
  QH_TRY_ASSIGN(handoffs, maintenance_handoffs_load(ctx.evidence_dir));
  if (!handoffs.empty()) limitations.emplace_back(kHandoffLimitation);
  // A resumed run adds the resumed limitation only when some attempt row ended Limited.
  const bool waited = std::any_of(rows.begin(), rows.end(),
                                  [](const JobAttemptRow& r) { return r.outcome == AttemptOutcome::Limited; });
  if (run.resumed && waited) limitations.emplace_back(kResumedLimitation);
  QH_TRY_ASSIGN(job_uuid, parse_maintenance_job_id(ctx.job_id));

  // The same binding of head, policy digest and regression artifact digest goes onto every
  // captured run and into validate_evidence.
  const EvidenceBinding binding{fix.head_sha, policy_sha256, fix.test_artifact_sha256};
  EvidenceInput input;
  input.job_id = std::move(job_uuid);
  input.repository_id = contract.repository.id;
  input.repository = contract.repository.name;
  input.issue_number = contract.issue.number;
  input.revision_digest = contract.issue.revision_digest;
  input.base_sha = contract.base_sha;
  input.binding = binding;
  input.diff_sha256 = diff_sha256;
  input.bug = contract.issue.title;
  input.fix = std::string(kFixSentence);
  input.reproduction = evidence_command_of(contract.reproduction);
  // Without a base run, base is a default CheckRun, and the expected failure, base exit and base
  // run inputs stay unset.
  const CheckRun base = run.base_run.value_or(CheckRun{});
  if (run.base_run) {
    // The expected failure is the first non-empty line of the base run's output, or empty when
    // there is none.
    input.expected_failure = first_nonempty_output_line(base.stdout_text, base.stderr_text).value_or("");
    input.expected_base_exit = static_cast<uint32_t>(base.exit_code);
    input.base_run = captured_run_from_output(contract.base_sha, binding, base, contract.reproduction);
  }
  input.fixed_run = captured_run_from_output(fix.head_sha, binding, fix.reproduction, contract.reproduction);
  input.failure_kind = FailureKind::Regression;
  // Checks go in as the checks step ran them, in contract order. The document may list them in a
  // different order, which measured_durations accounts for.
  for (const auto& [command, check_run] : fix.checks) {
    input.checks.push_back(EvidenceCheck{command.id, evidence_command_of(command),
                                         captured_run_from_output(fix.head_sha, binding, check_run, command)});
  }
  input.policy_revision = contract.policy.revision;
  input.actor = ctx.actor;
  input.policy_result = PolicyResult::Passed;
  input.changed_paths = changed;
  input.attempts = evidence_attempts_from_rows(rows);
  for (const auto& h : handoffs) {
    input.handoffs.push_back(EvidenceHandoff{h.from, h.to, h.reason, h.category, h.package_sha256, h.redactions,
                                             h.summary_redactions, h.summary_truncated});
  }
  // Cost is not measured: the currency is fixed and the source is marked Unknown.
  input.currency = "USD";
  input.cost_source = CostSource::Unknown;
  input.limitations = std::move(limitations);
  QH_TRY_ASSIGN(bundle, validate_evidence(input, binding));

  // The durations written into evidence.json must equal the measured ones, in order; a mismatch
  // fails with EvidenceFailure before anything reaches disk. Example: base 900, fixed 850, and
  // checks lint 20 and unit 300 must read back as [900, 850, 20, 300].
  QH_TRY_ASSIGN(written, evidence_durations_read(bundle.evidence_json));
  if (written != measured_durations(base, fix)) {
    maintenance_job_record_step_text(run, "durations", JobStepStatus::Fail,
                                     "evidence durations do not match the measured runs");
    return Out(StepFailure{"evidence durations do not match the measured runs", "durations", JobState::Failed,
                           FailureCategory::EvidenceFailure});
  }
  // Recorded as text such as "[900, 850, 20, 300]ms".
  maintenance_job_record_step_text(run, "durations", JobStepStatus::Pass, fmt::format("[{}]ms", fmt::join(written, ", ")));
  if (!bundle.verified) {
    // A check that exited 0 still fails the bundle when the record cannot
    // show it ran; say which one and why.
    const std::string why = bundle.unverified_checks.empty()
                                ? std::string()
                                : fmt::format(": {}", fmt::join(bundle.unverified_checks, "; "));
    maintenance_job_record_step_text(run, "evidence", JobStepStatus::Fail, "bundle did not verify" + why);
    return Out(StepFailure{"the evidence bundle did not verify" + why, "evidence", JobState::Failed,
                           FailureCategory::EvidenceFailure});
  }

  // Only a verified bundle reaches disk, in a directory named by run.job_attempt that must not
  // already exist.
  QH_TRY_ASSIGN(dir, evidence_attempt_dir(ctx.evidence_dir, run.job_attempt));
  QH_TRY_STATUS(evidence_dir_create_fresh(bundle, dir));
  // The job store receives the evidence path relative to the data home; a directory outside it
  // fails here, after the files are written.
  QH_TRY_ASSIGN(reference, evidence_ref_relative(ctx.data_home, dir));
  QH_TRY_STATUS(job_store_record_evidence(*ctx.store, ctx.lease, reference, bundle.evidence_sha256, clock_now_ms()));
  run.evidence = RecordedEvidence{reference, bundle.evidence_sha256};

  // From here the claim side is updated. These failures occur after the evidence is already
  // recorded on the job.
  QH_TRY_ASSIGN(key, job_claim_key(run));
  if (!run.attempt_open) return AppError("the claim attempt is not open");
  sqlite3* claims = ctx.claims_db();
  QH_TRY_STATUS(maintenance_attempt_record_evidence(claims, key, ctx.job_id, run.attempt_number, fix.head_sha,
                                                    bundle.evidence_sha256));
  QH_TRY_ASSIGN(claim, maintenance_claim_get(claims, key));
  if (!claim) return AppError("claim disappeared");
  // The claim must now point at the evidence head. A mismatch fails as Internal, after evidence
  // has been recorded on both the job and the claim attempt.
  if (claim->commit_sha != fix.head_sha) {
    maintenance_job_record_step_text(run, "claim-commit", JobStepStatus::Fail, "claim commit was not the evidence head");
    return Out(StepFailure{"the claim commit is not the evidence head", "claim-commit", JobState::Failed,
                           FailureCategory::Internal});
  }
  maintenance_job_record_step_text(run, "claim-commit", JobStepStatus::Pass, fix.head_sha);
  // Only after the commit check is the attempt marked Succeeded and marked closed in the run
  // state.
  QH_TRY_STATUS(maintenance_attempt_set_result(claims, key, ctx.job_id, run.attempt_number,
                                               MaintenanceAttemptResult::Succeeded));
  run.attempt_open = false;
  maintenance_job_record_step_text(run, "evidence", JobStepStatus::Pass, bundle.evidence_sha256);
  // The pull request body is the result of a fixed attempt.
  return Out(std::move(bundle.pr_body));
}

}  // namespace qh
