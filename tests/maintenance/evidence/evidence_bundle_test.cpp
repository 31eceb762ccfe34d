// The evidence record: its admission checks in order and at their bounds,
// the verification status of runs, the verdicts, the redaction pass, the
// exact bytes of evidence.json and the pull request body.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "maintenance/evidence/evidence_bundle.h"
#include "support/build_paths.h"

namespace qh::test {
namespace {

// Well-formed lowercase IDs: 40 hex characters for Git commits and 64 for SHA-256 digests; head
// and base use different characters so they never compare equal.
const std::string kHead(40, 'b');
const std::string kBase(40, 'a');
const std::string kPolicy(64, 'c');
const std::string kArtifact(64, 'd');

// Reads a fixture file whole, in binary mode, so the comparison with the generated bytes is exact.
std::string golden_text(const std::string& name) {
  std::ifstream in(std::filesystem::path(fixtures_path()) / "evidence" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a completed run bound to the given head and the shared policy and artifact digests; cwd
// "." matches the commands declared in good_input, and stderr is left at its default.
CapturedRun run_of(const std::string& head, std::vector<std::string> argv, std::string out, int exit_code,
                   uint64_t ms) {
  CapturedRun r;
  r.binding = EvidenceBinding{head, kPolicy, kArtifact};
  r.argv = std::move(argv);
  r.cwd = ".";
  r.tool_version = "tool 1.0";
  r.stdout_text = std::move(out);
  r.exit_code = exit_code;
  r.duration_ms = ms;
  return r;
}

// The current head, policy and artifact that validate_evidence compares each record against.
const EvidenceBinding kCurrent{kHead, kPolicy, kArtifact};

// A record that passes every check and verifies.
EvidenceInput good_input() {
  EvidenceInput in;
  in.job_id = "0123456789abcdef0123456789abcdef";
  in.repository_id = 42;
  in.repository = "octo/app";
  in.issue_number = 7;
  in.revision_digest = std::string(64, 'e');
  in.base_sha = kBase;
  in.binding = kCurrent;
  in.diff_sha256 = std::string(64, 'f');
  in.bug = "The app says broken";
  in.fix = "Apply the allowed-path change and re-run the controller checks.";
  in.reproduction = EvidenceCommand{{"/bin/repro"}, "."};
  in.expected_failure = "bug: app is broken";
  in.expected_base_exit = 1;
  // The base run is bound to the base commit and must exit 1 while printing the expected failure;
  // the "base run bound to the head" case shows it then counts as stale.
  in.base_run = run_of(kBase, {"/bin/repro"}, "bug: app is broken\n", 1, 15);
  // The fixed run is bound to the current head and exits 0, as a passing reproduction must.
  in.fixed_run = run_of(kHead, {"/bin/repro"}, "reproduction passes\n", 0, 14);
  in.checks = {EvidenceCheck{"unit", EvidenceCommand{{"/bin/unit"}, "."},
                             run_of(kHead, {"/bin/unit"}, "unit ok\n", 0, 302)}};
  in.policy_revision = "rev-1";
  in.actor = "octocat";
  in.changed_paths = {"src/app.txt"};
  in.attempts = {EvidenceAttempt{"claude", "claude 1.2.3", "completed", std::nullopt}};
  in.limitations = {"Command durations are wall-clock measurements of the controller checks."};
  return in;
}

// Parses the generated evidence.json text back into JSON so tests can check single fields.
nlohmann::json doc_of(const EvidenceBundle& b) { return nlohmann::json::parse(b.evidence_json); }

// Each case edits a fresh copy of good_input and, for some cases, the current binding too; a null
// error means the record must be admitted, otherwise the first failing check's message must match
// exactly.
TEST(EvidenceAdmission, ChecksInOrderAtTheirBounds) {
  struct Case {
    const char* name;
    std::function<void(EvidenceInput&, EvidenceBinding&)> change;
    const char* error;  // nullptr: admitted
  };
  const std::vector<Case> cases = {
      {"head differs from current", [](auto& in, auto&) { in.binding.head_sha = std::string(40, '1'); },
       "Evidence does not match the current head, policy, or test artifact"},
      {"upper-case head on one side only",
       [](auto& in, auto&) { in.binding.head_sha = std::string(40, 'B'); },
       "Evidence does not match the current head, policy, or test artifact"},
      {"upper-case head on both sides",
       [](auto& in, auto& cur) { in.binding.head_sha = cur.head_sha = std::string(40, 'B'); },
       "Use full lowercase Git object IDs"},
      {"64-character head", [](auto& in, auto& cur) { in.binding.head_sha = cur.head_sha = std::string(64, 'b'); },
       nullptr},
      {"39-character base", [](auto& in, auto&) { in.base_sha = std::string(39, 'a'); },
       "Use full lowercase Git object IDs"},
      {"41-character base", [](auto& in, auto&) { in.base_sha = std::string(41, 'a'); },
       "Use full lowercase Git object IDs"},
      {"63-character base", [](auto& in, auto&) { in.base_sha = std::string(63, 'a'); },
       "Use full lowercase Git object IDs"},
      {"upper-case policy digest",
       [](auto& in, auto& cur) { in.binding.policy_sha256 = cur.policy_sha256 = std::string(63, 'c') + "C"; },
       "Evidence requires full lowercase SHA-256 digests"},
      {"short revision digest", [](auto& in, auto&) { in.revision_digest = std::string(63, 'e'); },
       "Evidence requires full lowercase SHA-256 digests"},
      {"diff digest not hex", [](auto& in, auto&) { in.diff_sha256 = std::string(63, 'f') + "g"; },
       "Evidence requires full lowercase SHA-256 digests"},
      {"hyphenated job UUID", [](auto& in, auto&) { in.job_id = "01234567-89ab-cdef-0123-456789abcdef"; }, nullptr},
      {"braced job UUID", [](auto& in, auto&) { in.job_id = "{01234567-89ab-cdef-0123-456789abcdef}"; }, nullptr},
      {"URN job UUID", [](auto& in, auto&) { in.job_id = "urn:uuid:01234567-89ab-cdef-0123-456789abcdef"; },
       nullptr},
      {"job id not a UUID", [](auto& in, auto&) { in.job_id = "job-1"; }, "Evidence needs a job UUID"},
      {"repository id zero", [](auto& in, auto&) { in.repository_id = 0; }, "Evidence needs repository and issue IDs"},
      {"issue zero", [](auto& in, auto&) { in.issue_number = 0; }, "Evidence needs repository and issue IDs"},
      {"three parts", [](auto& in, auto&) { in.repository = "a/b/c"; }, "Use an owner/repository name"},
      {"empty part", [](auto& in, auto&) { in.repository = "a/"; }, "Use an owner/repository name"},
      {"dot part", [](auto& in, auto&) { in.repository = "./app"; }, "Use an owner/repository name"},
      {"dot-dot part", [](auto& in, auto&) { in.repository = "octo/.."; }, "Use an owner/repository name"},
      {"space in part", [](auto& in, auto&) { in.repository = "oc to/app"; }, "Use an owner/repository name"},
      {"allowed characters", [](auto& in, auto&) { in.repository = "Oc-to_1/app.js"; }, nullptr},
      {"blank bug", [](auto& in, auto&) { in.bug = " \t "; }, "Describe the bug and fix"},
      {"blank fix", [](auto& in, auto&) { in.fix = ""; }, "Describe the bug and fix"},
      {"blank actor", [](auto& in, auto&) { in.actor = "\u3000"; }, "Record the controller policy revision and actor"},
      {"base exit 0", [](auto& in, auto&) { in.expected_base_exit = 0; }, "Define the expected regression failure"},
      {"base exit 256", [](auto& in, auto&) { in.expected_base_exit = 256; },
       "Define the expected regression failure"},
      {"blank expected failure", [](auto& in, auto&) { in.expected_failure = "\n"; },
       "Define the expected regression failure"},
      {"lower-case currency", [](auto& in, auto&) { in.currency = "usd"; }, "Use a three-letter currency code"},
      {"two-letter currency", [](auto& in, auto&) { in.currency = "US"; }, "Use a three-letter currency code"},
      {"negative zero amount",
       [](auto& in, auto&) {
         // Negative zero is admitted: it compares equal to zero, so it counts as nonnegative.
         in.amount = -0.0;
         in.cost_source = CostSource::Estimate;
       },
       nullptr},
      {"negative amount",
       [](auto& in, auto&) {
         // With an estimated source, any amount below zero is refused; the
         // amount-with-unknown-source case shows an amount needs a known source.
         in.amount = -0.01;
         in.cost_source = CostSource::Estimate;
       },
       "Cost must be nonnegative and finite"},
      {"infinite amount",
       [](auto& in, auto&) {
         in.amount = std::numeric_limits<double>::infinity();
         in.cost_source = CostSource::Estimate;
       },
       "Cost must be nonnegative and finite"},
      {"NaN amount",
       [](auto& in, auto&) {
         in.amount = std::nan("");
         in.cost_source = CostSource::Estimate;
       },
       "Cost must be nonnegative and finite"},
      {"amount with unknown source", [](auto& in, auto&) { in.amount = 0.0; }, "Unknown cost cannot include an amount"},
      {"100 checks",
       [](auto& in, auto&) {
         // 100 checks with empty runs are admitted: the record bound is checked on counts, while a
         // missing run only affects the verdict.
         in.checks.clear();
         for (int i = 0; i < 100; ++i) in.checks.push_back({"c" + std::to_string(i), {{"/bin/x"}, "."}, {}});
       },
       nullptr},
      {"101 checks",
       [](auto& in, auto&) {
         // One check more than the 100 admitted above is refused; attempts share that bound, while
         // 150 handoffs are still admitted.
         in.checks.clear();
         for (int i = 0; i < 101; ++i) in.checks.push_back({"c" + std::to_string(i), {{"/bin/x"}, "."}, {}});
       },
       "Too many evidence records"},
      {"101 attempts", [](auto& in, auto&) { in.attempts.resize(101); }, "Too many evidence records"},
      {"150 handoffs", [](auto& in, auto&) { in.handoffs.resize(150); }, nullptr},
      {"duplicate check id",
       [](auto& in, auto&) {
         // Two checks with the same id are refused, as is an id of 121 bytes; 120 bytes is
         // admitted.
         in.checks = {{"lint", {{"/bin/x"}, "."}, {}}, {"lint", {{"/bin/y"}, "."}, {}}};
       },
       "Required check IDs must be unique and nonempty"},
      {"121-byte check id", [](auto& in, auto&) { in.checks[0].id = std::string(121, 'i'); },
       "Required check IDs must be unique and nonempty"},
      {"120-byte check id", [](auto& in, auto&) { in.checks[0].id = std::string(120, 'i'); }, nullptr},
      {"earlier bad command before later bad id",
       [](auto& in, auto&) {
         // The first check's relative program is reported rather than the second check's empty id.
         in.checks = {{"a", {{"bin/x"}, "."}, {}}, {"", {{"/bin/y"}, "."}, {}}};
       },
       "Evidence commands require an absolute executable and bounded argv"},
      {"128 argv elements",
       [](auto& in, auto&) { in.checks[0].command.argv.resize(128, "x"); }, nullptr},
      {"129 argv elements", [](auto& in, auto&) { in.checks[0].command.argv.resize(129, "x"); },
       "Evidence commands require an absolute executable and bounded argv"},
      {"relative program", [](auto& in, auto&) { in.reproduction.argv = {"repro"}; },
       "Evidence commands require an absolute executable and bounded argv"},
      {"8193-byte argument",
       [](auto& in, auto&) { in.reproduction.argv.push_back(std::string(8193, 'x')); }, "Invalid command argument"},
      {"8192-byte argument",
       [](auto& in, auto&) {
         // An argument of exactly 8192 bytes is admitted; one more byte is refused.
         in.reproduction.argv.push_back(std::string(8192, 'x'));
       },
       nullptr},
      {"NUL in argument", [](auto& in, auto&) { in.reproduction.argv.push_back(std::string("a\0b", 3)); },
       "Invalid command argument"},
      {"plain relative cwd", [](auto& in, auto&) { in.reproduction.cwd = "src/lib"; }, nullptr},
      {"empty cwd", [](auto& in, auto&) { in.reproduction.cwd = ""; },
       "Command cwd must stay relative to the job workspace"},
      {"absolute cwd", [](auto& in, auto&) { in.reproduction.cwd = "/tmp"; },
       "Command cwd must stay relative to the job workspace"},
      {"dot-dot inside cwd", [](auto& in, auto&) { in.reproduction.cwd = "src/../.."; },
       "Command cwd must stay relative to the job workspace"},
      {"stdout at the limit",
       [](auto& in, auto&) { in.fixed_run->stdout_text = std::string(kEvidenceMaxStreamBytes, 'x'); }, nullptr},
      {"stdout one byte over in the fixed run",
       [](auto& in, auto&) { in.fixed_run->stdout_text = std::string(kEvidenceMaxStreamBytes + 1, 'x'); },
       "Captured output exceeds the evidence limit"},
      {"stderr one byte over in a check",
       [](auto& in, auto&) { in.checks[0].run->stderr_text = std::string(kEvidenceMaxStreamBytes + 1, 'x'); },
       "Captured output exceeds the evidence limit"},
  };
  for (const auto& c : cases) {
    EvidenceInput in = good_input();
    EvidenceBinding current = kCurrent;
    // The lambda may change both the input and the current binding, which lets a case make an
    // upper-case head agree on both sides.
    c.change(in, current);
    auto bundle = validate_evidence(in, current);
    if (c.error == nullptr) {
      EXPECT_TRUE(bundle.ok()) << c.name << ": " << bundle.error().to_string();
    } else {
      ASSERT_FALSE(bundle.ok()) << c.name;
      EXPECT_EQ(bundle.error().to_string(), c.error) << c.name;
    }
  }
}

// Each case changes one default passing run, checked against kCurrent, argv and cwd ".", to show
// which rule decides the status when more than one applies.
TEST(EvidenceRunStatus, FollowsTheRulesInOrder) {
  const std::vector<std::string> argv = {"/bin/repro"};
  struct Case {
    const char* name;
    std::function<void(std::optional<CapturedRun>&)> change;
    int64_t expected_exit;
    VerificationStatus status;
    const char* why;  // what the verdict says after the run's name
  };
  const std::vector<Case> cases = {
      {"passes", [](auto&) {}, 0, VerificationStatus::Passed, ""},
      {"no run", [](auto& r) { r.reset(); }, 0, VerificationStatus::Missing, "has no recorded run"},
      {"other head even with other argv",
       [](auto& r) {
         // With both the head and argv changed, the head mismatch wins and the run reads as Stale.
         r->binding.head_sha = std::string(40, '9');
         r->argv = {"/bin/other"};
       },
       0, VerificationStatus::Stale, "ran on another head, policy or regression test"},
      {"other argv while skipped",
       [](auto& r) {
         // With argv changed and the run skipped, the command mismatch wins, giving Incomplete
         // rather than Skipped.
         r->argv = {"/bin/other"};
         r->status = RunStatus::Skipped;
       },
       0, VerificationStatus::Incomplete, "ran another command than the declared one"},
      {"other cwd", [](auto& r) { r->cwd = "src"; }, 0, VerificationStatus::Incomplete,
       "ran another command than the declared one"},
      {"skipped", [](auto& r) { r->status = RunStatus::Skipped; }, 0, VerificationStatus::Skipped, "was skipped"},
      {"timed out", [](auto& r) { r->status = RunStatus::TimedOut; }, 0, VerificationStatus::TimedOut, "timed out"},
      {"output cut", [](auto& r) { r->output_complete = false; }, 0, VerificationStatus::Incomplete,
       "had its output cut short"},
      {"no exit code", [](auto& r) { r->exit_code.reset(); }, 0, VerificationStatus::Incomplete,
       "ended without an exit status"},
      {"blank tool version", [](auto& r) { r->tool_version = " "; }, 0, VerificationStatus::Incomplete,
       "has no tool version"},
      {"both streams blank",
       [](auto& r) {
         // Output that is only whitespace counts as printing nothing.
         r->stdout_text = "\n";
         r->stderr_text = "\t";
       },
       0, VerificationStatus::Incomplete, "printed nothing, so the evidence cannot show it ran"},
      {"silent and failing",
       [](auto& r) {
         // A silent run with the wrong exit code is Incomplete, not Failed, so the silence rule is
         // applied before the exit code is compared.
         r->stdout_text = "";
         r->exit_code = 1;
       },
       0, VerificationStatus::Incomplete, "printed nothing, so the evidence cannot show it ran"},
      {"output only on stderr",
       [](auto& r) {
         // Output on stderr alone is enough to show the run happened.
         r->stdout_text = "";
         r->stderr_text = "said";
       },
       0, VerificationStatus::Passed, ""},
      {"wrong exit", [](auto& r) { r->exit_code = 2; }, 1, VerificationStatus::Failed, "exited 2, not 1"},
      {"exact expected exit", [](auto& r) { r->exit_code = 2; }, 2, VerificationStatus::Passed, ""},
      {"zero where failure expected", [](auto&) {}, 1, VerificationStatus::Failed, "exited 0, not 1"},
  };
  for (const auto& c : cases) {
    std::optional<CapturedRun> run = run_of(kHead, argv, "out", 0, 1);
    c.change(run);
    // The status-only function and the verdict function must agree; the verdict's why is the text
    // placed after the run's name.
    EXPECT_EQ(verification_status_name(run_verification_status(run, kCurrent, argv, ".", c.expected_exit)),
              verification_status_name(c.status))
        << c.name;
    const RunVerdict verdict = run_verification_verdict(run, kCurrent, argv, ".", c.expected_exit);
    EXPECT_EQ(verification_status_name(verdict.status), verification_status_name(c.status)) << c.name;
    EXPECT_EQ(verdict.why, c.why) << c.name;
  }
}

// The bundle names each required check that keeps it from verifying, in the
// document's order, and nothing else.
TEST(EvidenceVerdicts, NameTheChecksThatDoNotPass) {
  struct Case {
    const char* name;
    std::function<void(EvidenceInput&)> change;
    std::vector<std::string> unverified;
  };
  // Inserts a lint check at the front whose run exits 0 but prints nothing.
  const auto quiet_lint = [](EvidenceInput& in) {
    in.checks.insert(in.checks.begin(), EvidenceCheck{"lint", EvidenceCommand{{"/bin/lint"}, "."},
                                                      run_of(kHead, {"/bin/lint"}, "", 0, 3)});
  };
  const std::vector<Case> cases = {
      {"everything holds", [](auto&) {}, {}},
      {"a quiet check", quiet_lint, {"required check lint printed nothing, so the evidence cannot show it ran"}},
      {"two, by id",
       [&](auto& in) {
         // Document order becomes lint, unit, build, yet the expected list runs build, lint, unit,
         // in id order, with each reason taken from the run verdict.
         in.checks[0].run->status = RunStatus::TimedOut;
         quiet_lint(in);
         in.checks.push_back(EvidenceCheck{"build", EvidenceCommand{{"/bin/build"}, "."}, std::nullopt});
       },
       {"required check build has no recorded run",
        "required check lint printed nothing, so the evidence cannot show it ran",
        "required check unit timed out"}},
      {"only the reproduction fails", [](auto& in) { in.fixed_run->exit_code = 1; }, {}},
      {"no checks", [](auto& in) { in.checks.clear(); }, {}},
  };
  for (const auto& c : cases) {
    EvidenceInput in = good_input();
    c.change(in);
    auto bundle = validate_evidence(in, kCurrent);
    ASSERT_TRUE(bundle.ok()) << c.name << ": " << bundle.error().to_string();
    EXPECT_EQ(bundle->unverified_checks, c.unverified) << c.name;
  }
}

// Each case shows how one edit moves the base and fixed results, the reproduction verdict and the
// overall verdict, both in the JSON and in the bundle field.
TEST(EvidenceVerdicts, FromTheRecordsEdges) {
  struct Case {
    const char* name;
    std::function<void(EvidenceInput&)> change;
    const char* base_result;
    const char* fixed_result;
    bool reproduction_verified;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"everything holds", [](auto&) {}, "passed", "passed", true, true},
      {"no base run", [](auto& in) { in.base_run.reset(); }, "missing", "passed", false, false},
      {"failure only on stderr",
       [](auto& in) {
         // The expected failure text may appear on stderr alone.
         in.base_run->stdout_text = "other\n";
         in.base_run->stderr_text = "bug: app is broken\n";
       },
       "passed", "passed", true, true},
      {"failure text not printed", [](auto& in) { in.base_run->stdout_text = "something else\n"; }, "passed",
       "passed", false, false},
      {"base exits 0", [](auto& in) { in.base_run->exit_code = 0; }, "failed", "passed", false, false},
      {"base exits another failure", [](auto& in) { in.base_run->exit_code = 3; }, "failed", "passed", false, false},
      {"base run bound to the head", [](auto& in) { in.base_run->binding.head_sha = kHead; }, "stale", "passed",
       false, false},
      {"infrastructure failure", [](auto& in) { in.failure_kind = FailureKind::Infrastructure; }, "passed", "passed",
       false, false},
      {"policy not checked", [](auto& in) { in.policy_result = PolicyResult::NotChecked; }, "passed", "passed", true,
       false},
      {"failing check", [](auto& in) { in.checks[0].run->exit_code = 1; }, "passed", "passed", true, false},
      {"no checks", [](auto& in) { in.checks.clear(); }, "passed", "passed", true, false},
      {"negative fixed exit", [](auto& in) { in.fixed_run->exit_code = -9; }, "passed", "failed", false, false},
      {"expected failure changed by redaction",
       [](auto& in) {
         // When the expected failure text is itself a secret assignment, redaction rewrites it,
         // and the reproduction no longer counts as verified although both runs pass.
         in.expected_failure = "token=abcdefgh";
         in.base_run->stdout_text = "token=abcdefgh\n";
       },
       "passed", "passed", false, false},
  };
  for (const auto& c : cases) {
    EvidenceInput in = good_input();
    c.change(in);
    auto bundle = validate_evidence(in, kCurrent);
    ASSERT_TRUE(bundle.ok()) << c.name << ": " << bundle.error().to_string();
    const auto doc = doc_of(*bundle);
    EXPECT_EQ(doc["reproduction"]["base_result"], c.base_result) << c.name;
    EXPECT_EQ(doc["reproduction"]["fixed_result"], c.fixed_result) << c.name;
    EXPECT_EQ(doc["reproduction"]["verified"], c.reproduction_verified) << c.name;
    EXPECT_EQ(doc["verified"], c.verified) << c.name;
    EXPECT_EQ(bundle->verified, c.verified) << c.name;
  }
}

TEST(EvidenceDocument, ListsAndLimitations) {
  EvidenceInput in = good_input();
  in.checks.clear();
  in.limitations.clear();
  // Changed paths come out sorted and without duplicates: b, a, b becomes a, b.
  in.changed_paths = {"b", "a", "b"};
  auto bundle = validate_evidence(in, kCurrent);
  ASSERT_TRUE(bundle.ok());
  auto doc = doc_of(*bundle);
  EXPECT_EQ(doc["checks"], nlohmann::json::array());
  EXPECT_EQ(doc["policy"]["changed_paths"], (nlohmann::json{"a", "b"}));
  EXPECT_EQ(doc["limitations"],
            (nlohmann::json{"Required check definitions were not supplied; verification is incomplete."}));
  // Without a cost source the amount is written as null, and with no redactions the member is an
  // empty object, written exactly as "{}".
  EXPECT_EQ(doc["cost"]["amount"], nullptr);
  EXPECT_EQ(doc["redactions"], nlohmann::json::object());
  EXPECT_NE(bundle->evidence_json.find("\"redactions\": {}"), std::string::npos);
  // The record's limitations are followed in the body by a further line that starts "Local
  // observations supplied by the controller".
  EXPECT_NE(bundle->pr_body.find("Known limitations:\n- Required check definitions were not supplied; verification "
                                 "is incomplete.\n- Local observations supplied by the controller"),
            std::string::npos);

  // Checks given lint, build are listed build first; the verdict sees both.
  in = good_input();
  // lint exits 1 and build passes; the document still lists build first, and the failing lint
  // makes the whole record unverified.
  in.checks = {EvidenceCheck{"lint", {{"/bin/lint"}, "."}, run_of(kHead, {"/bin/lint"}, "ok", 1, 1)},
               EvidenceCheck{"build", {{"/bin/build"}, "."}, run_of(kHead, {"/bin/build"}, "ok", 0, 1)}};
  bundle = validate_evidence(in, kCurrent);
  ASSERT_TRUE(bundle.ok());
  doc = doc_of(*bundle);
  EXPECT_EQ(doc["checks"][0]["id"], "build");
  EXPECT_EQ(doc["checks"][1]["id"], "lint");
  EXPECT_EQ(doc["checks"][1]["result"], "failed");
  EXPECT_FALSE(bundle->verified);
  EXPECT_LT(bundle->pr_body.find("- build:"), bundle->pr_body.find("- lint:"));

  // A context limitation comes before the missing-checks one.
  in = good_input();
  in.checks.clear();
  in.limitations = {"first"};
  // A secret flag and its value in the reproduction argv mark the context incomplete, adding that
  // limitation after the supplied one and before the missing-checks one.
  in.reproduction.argv = {"/bin/repro", "--api-token", "abcdefgh"};
  bundle = validate_evidence(in, kCurrent);
  ASSERT_TRUE(bundle.ok());
  EXPECT_EQ(doc_of(*bundle)["limitations"],
            (nlohmann::json{"first", "Redaction removed required reproduction context; verification is incomplete.",
                            "Required check definitions were not supplied; verification is incomplete."}));
  EXPECT_FALSE(doc_of(*bundle)["reproduction"]["context_complete"]);

  // An amount of 0 is a number.
  in = good_input();
  // An estimated amount of 0 is written as the number 0, not as null.
  in.amount = 0.0;
  in.cost_source = CostSource::Estimate;
  bundle = validate_evidence(in, kCurrent);
  ASSERT_TRUE(bundle.ok());
  EXPECT_TRUE(doc_of(*bundle)["cost"]["amount"].is_number());
}

TEST(EvidenceRedaction, EveryStringOnceArgvPairsAndCounts) {
  // Nested strings, counted per rule; names of members stay.
  nlohmann::json value = nlohmann::json::parse(
      R"({"a": ["token=abcdefgh", ["ghp_abcdefghijklmnopqrstuvwxyz", 1]], "password=hunter22": "x"})");
  std::map<std::string, uint64_t> counts;
  // Redacts strings at any depth in place and adds one count per match to the rule's entry in
  // counts.
  redact_evidence_value(value, counts);
  EXPECT_EQ(value["a"][0], "token=[REDACTED]");
  EXPECT_EQ(value["a"][1][0], "[REDACTED]");
  // Member names are left alone even when they look like a secret; the number 1 is left as it is.
  EXPECT_TRUE(value.contains("password=hunter22"));
  EXPECT_EQ(counts, (std::map<std::string, uint64_t>{{"secret_assignment", 1}, {"api_key_prefix", 1}}));

  // The flag and its value are separate elements: only the pair is a secret.
  struct Case {
    std::vector<std::string> argv;
    nlohmann::json expected;
    std::map<std::string, uint64_t> counts;
  };
  // The flag and value pair is counted under secret_flag; a single --flag=value element gets its
  // own assignment redaction, and only one secret_flag is counted.
  const std::vector<Case> cases = {
      {{"/bin/x", "--api-token", "abcdefgh"}, {"/bin/x", "--api-token", "[REDACTED]"}, {{"secret_flag", 1}}},
      // One element: its own redaction, nothing added for the pair.
      {{"/bin/x", "--api-token=abcdefgh"},
       {"/bin/x", "--api-token=[REDACTED]"},
       {{"secret_assignment", 1}, {"secret_flag", 1}}},
      {{"/bin/x", "--verbose", "file"}, {"/bin/x", "--verbose", "file"}, {}},
  };
  for (const auto& c : cases) {
    nlohmann::json argv = c.argv;
    std::map<std::string, uint64_t> n;
    redact_evidence_argv(argv, n);
    EXPECT_EQ(argv, c.expected) << c.argv[1];
    EXPECT_EQ(n, c.counts) << c.argv[1];
  }
  nlohmann::json mixed = {"/bin/x", 5};
  std::map<std::string, uint64_t> n;
  // A non-string element comes back as an empty string.
  redact_evidence_argv(mixed, n);
  EXPECT_EQ(mixed, (nlohmann::json{"/bin/x", ""}));

  // A secret in the bug is replaced in the file and the body and counted;
  // the trial redactions of the reproduction context are not counted.
  EvidenceInput in = good_input();
  // The secret in the bug must vanish from both the JSON and the body and be counted once.
  in.bug = "Crash with token=abcdefgh";
  auto bundle = validate_evidence(in, kCurrent);
  ASSERT_TRUE(bundle.ok());
  EXPECT_EQ(bundle->evidence_json.find("abcdefgh"), std::string::npos);
  EXPECT_EQ(bundle->pr_body.find("abcdefgh"), std::string::npos);
  EXPECT_EQ(doc_of(*bundle)["redactions"], (nlohmann::json{{"secret_assignment", 1}}));
  in = good_input();
  in.expected_failure = "token=abcdefgh";
  in.base_run->stdout_text = "token=abcdefgh";
  bundle = validate_evidence(in, kCurrent);
  ASSERT_TRUE(bundle.ok());
  // Once in expected_failure and once in the base run's output.
  EXPECT_EQ(doc_of(*bundle)["redactions"], (nlohmann::json{{"secret_assignment", 2}}));
}

TEST(EvidenceAttempts, FromJobAttemptRows) {
  auto row = [](AttemptOutcome outcome, std::optional<std::string> version, std::optional<std::string> provider_outcome,
                std::optional<FailureCategory> category) {
    JobAttemptRow r;
    r.provider = "claude";
    r.outcome = outcome;
    r.cli_version = std::move(version);
    r.provider_outcome = std::move(provider_outcome);
    r.failure_category = category;
    return r;
  };
  const auto attempts = evidence_attempts_from_rows({
      row(AttemptOutcome::Failed, std::nullopt, std::nullopt, std::nullopt),
      row(AttemptOutcome::Failed, "1.0", "completed", FailureCategory::Network),
      row(AttemptOutcome::Limited, "1.0", "provider_limit", std::nullopt),
      row(AttemptOutcome::Running, "1.0", std::nullopt, std::nullopt),
      row(AttemptOutcome::Completed, "1.0", "", FailureCategory::Network),
  });
  ASSERT_EQ(attempts.size(), 4u);
  EXPECT_EQ(attempts[0].cli_version, "unknown");
  EXPECT_EQ(attempts[0].category, std::nullopt);
  EXPECT_EQ(attempts[1].category, "network");
  EXPECT_EQ(attempts[2].category, "provider_limit");
  EXPECT_EQ(attempts[2].outcome, "limited");
  EXPECT_EQ(attempts[3].category, "");
}

TEST(EvidenceFile, GoldenRecordAndBody) {
  EvidenceInput in = good_input();
  // The handoff and a fix holding a quote, a backslash, a non-ASCII letter and a tab exercise the
  // JSON and Markdown escaping that the golden files pin.
  in.handoffs = {EvidenceHandoff{"codex", "claude", "codex reported its own usage limit", "provider_limit",
                                 std::string(64, '0'), {{"secret_assignment", 1}}, {}, true}};
  in.fix = "Make it say \"fixed\" \\ caf\u00e9\ttab";
  auto bundle = validate_evidence(in, kCurrent);
  ASSERT_TRUE(bundle.ok()) << bundle.error().to_string();
  EXPECT_EQ(bundle->evidence_json, golden_text("evidence.json"));
  EXPECT_EQ(bundle->pr_body, golden_text("pr-body.md"));
  // The recorded digest is the SHA-256 of the exact evidence.json bytes, and the body cites that
  // same digest.
  EXPECT_EQ(bundle->evidence_sha256, sha256_hex(bundle->evidence_json));
  EXPECT_NE(bundle->pr_body.find("Evidence SHA-256: `" + sha256_hex(bundle->evidence_json) + "`"), std::string::npos);

  // One byte more anywhere changes the digest; the same input, the same bytes.
  auto again = validate_evidence(in, kCurrent);
  // The same input gives identical bytes, and a one-character change to the bug changes the
  // digest.
  EXPECT_EQ(again->evidence_json, bundle->evidence_json);
  in.bug += ".";
  EXPECT_NE(validate_evidence(in, kCurrent)->evidence_sha256, bundle->evidence_sha256);
}

TEST(PrBody, EscapesAndSections) {
  struct Case {
    nlohmann::json value;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"snake_case *bold*", "snake\\_case \\*bold\\*"},
      {"a\tb\nc\x7f" "d\xc2\x85" "e", "a b c d e"},
      {"src/a-b.txt", "src/a\\-b.txt"},
      {"\\`{}[]()#+-!|<>", "\\\\\\`\\{\\}\\[\\]\\(\\)\\#\\+\\-\\!\\|\\<\\>"},
      {"caf\u00e9 \u2192", "caf\u00e9 \u2192"},
      {42, ""},
      {nullptr, ""},
  };
  // Markdown punctuation is backslash-escaped, control characters such as tab, newline, DEL and
  // U+0085 become spaces, other non-ASCII text is kept, and a value that is not a string gives "".
  for (const auto& c : cases) EXPECT_EQ(markdown_escape(c.value), c.expected) << c.value.dump();

  EvidenceInput in = good_input();
  // Without a base run the regression line reads INCOMPLETE and names the base as missing.
  in.base_run.reset();
  in.changed_paths = {"src/a-b.txt", "docs/x"};
  in.attempts = {EvidenceAttempt{"codex", "1.0", "limited", "provider_limit"},
                 EvidenceAttempt{"claude", "unknown", "completed", std::nullopt}};
  in.amount = 1.5;
  in.cost_source = CostSource::Estimate;
  auto bundle = validate_evidence(in, kCurrent);
  ASSERT_TRUE(bundle.ok());
  const std::string& body = bundle->pr_body;
  EXPECT_NE(body.find("Regression: INCOMPLETE \u2014 base missing, fixed passed; required failure/context must be "
                      "confirmed.\n"),
            std::string::npos);
  // Changed paths are joined sorted and escaped, so src/a-b.txt appears as src/a\-b.txt after
  // docs/x.
  EXPECT_NE(body.find("\nChanged paths: docs/x, src/a\\-b.txt\n"), std::string::npos);
  // Attempts are numbered in the given order; a category is shown in parentheses, escaped, only
  // where one is set.
  EXPECT_NE(body.find("1. codex 1.0 \u2014 limited (provider\\_limit)\n2. claude unknown \u2014 completed\n"),
            std::string::npos);
  // With no handoffs the body has no Handoffs section.
  EXPECT_EQ(body.find("Handoffs"), std::string::npos);
  EXPECT_NE(body.find("\nEstimated cost (not billed): USD 1.5.\n"), std::string::npos);
  EXPECT_NE(body.find("Verification: **INCOMPLETE**."), std::string::npos);
  // The issue link is built from the repository name and the issue number.
  EXPECT_NE(body.find("Issue: https://github.com/octo/app/issues/7\n\n"), std::string::npos);
}

}  // namespace
}  // namespace qh::test
