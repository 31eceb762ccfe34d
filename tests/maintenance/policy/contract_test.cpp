// The maintenance contract: validation on its own, admission against the
// trusted policy, changed paths, the task prompt, the issue digest and the
// provider order.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "maintenance/policy/contract.h"
#include "maintenance/policy/intake.h"
#include "maintenance/policy/policy_fixture.h"
#include "maintenance/policy/provider_order.h"
#include "core/hash.h"
#include "support/status_checks.h"

namespace qh::test {
namespace {


// Gives the issue new content and the digest that goes with it.
void set_issue(MaintenanceContract& c, std::string title, std::string body) {
  c.issue.title = std::move(title);
  c.issue.body = std::move(body);
  // Recomputing the digest after each edit keeps the digest check satisfied, so a case fails only
  // on the rule it targets.
  c.issue.revision_digest =
      maintenance_issue_digest(c.issue.number, c.issue.updated_at_ms, c.issue.title, c.issue.body);
}

TEST(MaintenanceContract, IssueDigestByteLayout) {
  // The expected bytes are built by hand: the 30-byte tag, a NUL, then four 8-byte fields, with
  // title "a" after the third and body "b" after the fourth. Matching the SHA-256 of this buffer
  // fixes the field order and widths that maintenance_issue_digest uses.
  std::string input = "quillhart-maintenance-issue-v1";
  ASSERT_EQ(input.size(), 30u);
  input.push_back('\0');
  input += std::string("\x00\x00\x00\x00\x00\x00\x00\x07", 8);
  input += std::string("\x00\x00\x01\x8b\xcf\xe5\x68\x00", 8);
  input += std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8) + "a";
  input += std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8) + "b";
  const std::string digest = maintenance_issue_digest(7, 1700000000000, "a", "b");
  EXPECT_EQ(digest, sha256_hex(input));
  // Changing only the body changes the digest.
  EXPECT_NE(maintenance_issue_digest(7, 1700000000000, "a", "c"), digest);
  // The truncation flag is not part of it: the same digest validates either way.
  MaintenanceContract c = sample_contract();
  EXPECT_EQ(c.issue.revision_digest, digest);
  c.issue.body_truncated = true;
  // Validation then stops on the truncation rule, so a truncated issue is refused even though its
  // digest matches.
  EXPECT_EQ(test::status_text(maintenance_contract_validate(c)), "A truncated issue cannot be admitted");
}

// One named edit to the sample contract and the status text it must produce; "<ok>" stands for
// success.
struct ContractCase {
  std::string name;
  std::function<void(MaintenanceContract&)> change;
  std::string error;
};

TEST(MaintenanceContract, ValidationRules) {
  const std::string shown = "{} is missing, oversized or contains control characters";
  // A base SHA must be 40 or 64 lowercase hex characters and not all zeros; the 64-digit case ends
  // in 1. A line feed is refused in the title, and a whitespace-only title counts as missing. A
  // 32768-byte body containing CRLF passes, while 32769 bytes fails.
  const std::vector<ContractCase> cases = {
      {"sample", [](MaintenanceContract&) {}, "<ok>"},
      {"schema 2", [](MaintenanceContract& c) { c.schema_version = 2; }, "Unsupported maintenance contract schema"},
      {"repository id 0", [](MaintenanceContract& c) { c.repository.id = 0; }, "Repository ID must be positive"},
      {"40 zeros", [](MaintenanceContract& c) { c.base_sha = std::string(40, '0'); },
       "Base must be a complete lowercase Git object ID"},
      {"39 digits", [](MaintenanceContract& c) { c.base_sha = std::string(39, 'a'); },
       "Base must be a complete lowercase Git object ID"},
      {"capital letters", [](MaintenanceContract& c) { c.base_sha = std::string(40, 'A'); },
       "Base must be a complete lowercase Git object ID"},
      {"64 digits", [](MaintenanceContract& c) { c.base_sha = std::string(63, '0') + "1"; }, "<ok>"},
      {"issue 0", [](MaintenanceContract& c) { c.issue.number = 0; }, "Issue number must be positive"},
      {"title with line feed", [](MaintenanceContract& c) { set_issue(c, "a\nb", "b"); },
       "Issue title is missing, oversized or contains control characters"},
      {"blank title", [](MaintenanceContract& c) { set_issue(c, " \xe3\x80\x80", "b"); },
       "Issue title is missing, oversized or contains control characters"},
      {"body of 32768 bytes with line breaks",
       [](MaintenanceContract& c) { set_issue(c, "a", std::string(16383, 'x') + "\r\n" + std::string(16383, 'y')); },
       "<ok>"},
      {"body of 32769 bytes", [](MaintenanceContract& c) { set_issue(c, "a", std::string(32769, 'x')); },
       "Complete issue body is missing, oversized or contains control characters"},
      {"update time 0",
       [](MaintenanceContract& c) {
         // The update time is cleared before set_issue, so the digest covers the new timestamp and
         // only the missing-timestamp rule fails.
         c.issue.updated_at_ms = 0;
         set_issue(c, "a", "b");
       },
       "Issue update timestamp is missing"},
      {"upper-case digest",
       [](MaintenanceContract& c) {
         // Upper-casing keeps the length and hex content, so only the lowercase format rule is
         // broken.
         for (char& ch : c.issue.revision_digest) ch = static_cast<char>(std::toupper(ch));
       },
       "Issue digest must be lowercase SHA-256"},
      {"digest of another body",
       [](MaintenanceContract& c) {
         // A well-formed digest of different content reports a content mismatch. So does the body
         // edited below without recomputing.
         c.issue.revision_digest = maintenance_issue_digest(7, 1700000000000, "a", "other");
       },
       "Issue content changed or its digest is incorrect"},
      {"body changed after admission", [](MaintenanceContract& c) { c.issue.body = "b!"; },
       "Issue content changed or its digest is incorrect"},
      {"policy revision", [](MaintenanceContract& c) { c.policy.revision = "r/1"; },
       "Policy revision must contain 1–80 ASCII letters, digits, dots, underscores or hyphens"},
      {"policy digest", [](MaintenanceContract& c) { c.policy.digest = "abc"; },
       "Policy digest must be lowercase SHA-256"},
      {"regression test outside", [](MaintenanceContract& c) { c.regression_test_paths = {"docs/x.md"}; },
       "Regression test path is outside the allowed changes"},
      {"reproduction above attempt",
       [](MaintenanceContract& c) {
         // The reproduction timeout is set one second above the attempt timeout.
         c.budget.attempt_timeout_seconds = 900;
         c.reproduction.timeout_seconds = 901;
       },
       "Reproduction exceeds the attempt timeout"},
      {"no check", [](MaintenanceContract& c) { c.checks.clear(); }, "Declare 1–32 commands"},
  };
  // Each case edits a fresh sample contract, so edits never pile up between cases.
  for (const auto& c : cases) {
    MaintenanceContract contract = sample_contract();
    c.change(contract);
    EXPECT_EQ(test::status_text(maintenance_contract_validate(contract)), c.error) << c.name;
  }
}

TEST(MaintenanceContract, AdmissionAgainstTheTrustedPolicy) {
  // Admission compares the contract with the policy. Scope may only narrow, and the repository
  // name comparison is case-sensitive. The checks must equal the policy's required checks exactly:
  // replacing or adding one fails, as does any change to a check. The reproduction must equal the
  // policy's reproduction definition, even when it is copied from one of the policy's check
  // commands.
  const std::vector<ContractCase> cases = {
      {"same as the policy", [](MaintenanceContract&) {}, "<ok>"},
      {"narrowed to a file under src",
       [](MaintenanceContract& c) {
         // Narrowing the scope to files or a subdirectory inside the policy's allowed paths is
         // admitted.
         c.allowed_paths = {{"src/app.py", AllowedPathKind::File}, {"tests/test_bug.py", AllowedPathKind::File}};
       },
       "<ok>"},
      {"narrowed to src/core",
       [](MaintenanceContract& c) {
         c.allowed_paths = {{"src/core", AllowedPathKind::Directory}, {"tests/test_bug.py", AllowedPathKind::File}};
       },
       "<ok>"},
      {"directory over a policy file",
       [](MaintenanceContract& c) { c.allowed_paths[1].kind = AllowedPathKind::Directory; },
       "Contract broadens the trusted path scope"},
      {"srcx beside src",
       [](MaintenanceContract& c) {
         // A path that starts with the same characters as src is still outside it, so the match is
         // not a plain string prefix.
         c.allowed_paths.push_back({"srcx/a.py", AllowedPathKind::File});
       },
       "Contract broadens the trusted path scope"},
      {"other repository name", [](MaintenanceContract& c) { c.repository.name = "octo/App"; },
       "Repository is not enrolled in this policy"},
      {"other repository id", [](MaintenanceContract& c) { c.repository.id = 43; },
       "Repository is not enrolled in this policy"},
      {"other revision", [](MaintenanceContract& c) { c.policy.revision = "r2"; },
       "Trusted policy revision or digest changed"},
      {"digest of another policy",
       [](MaintenanceContract& c) {
         // The contract carries the digest of a policy that differs in one argument, so it no
         // longer matches the sample policy it is admitted against.
         MaintenancePolicy other = sample_policy();
         other.commands[0].args.back() = "tests/test_other.py";
         c.policy.digest = *maintenance_policy_digest(other);
       },
       "Trusted policy revision or digest changed"},
      {"reproduction argument differs", [](MaintenanceContract& c) { c.reproduction.args[0] = "-X"; },
       "Reproduction command is not the trusted definition"},
      {"reproduction is a command but not listed", [](MaintenanceContract& c) { c.reproduction = c.checks[0]; },
       "Reproduction command is not the trusted definition"},
      {"check differs", [](MaintenanceContract& c) { c.checks[0].cwd = "src"; },
       "Check command is not the trusted definition"},
      {"required check replaced", [](MaintenanceContract& c) { c.checks = {sample_policy().commands[0]}; },
       "Required checks cannot be omitted or replaced"},
      {"required check added", [](MaintenanceContract& c) { c.checks.push_back(sample_policy().commands[0]); },
       "Required checks cannot be omitted or replaced"},
      {"one provider, less money",
       [](MaintenanceContract& c) {
         // Dropping to one provider and lowering handoffs and cost stays within the policy. The
         // budget may shrink, but raising the job timeout is refused.
         c.providers = {PolicyProvider::Codex};
         c.budget.max_handoffs = 0;
         c.budget.max_cost_microusd = 1;
       },
       "<ok>"},
      {"longer job timeout", [](MaintenanceContract& c) { c.budget.job_timeout_seconds = 3601; },
       "Contract exceeds the trusted aggregate budget"},
  };
  for (const auto& c : cases) {
    MaintenanceContract contract = sample_contract();
    c.change(contract);
    EXPECT_EQ(test::status_text(maintenance_contract_admit(contract, sample_policy())), c.error) << c.name;
  }
  // A policy allowing no handoff: the contract may not add one.
  MaintenancePolicy strict = sample_policy();
  // With handoffs set to 0 in the policy, a contract built from it is admitted. Raising the
  // contract's handoffs to 1 then goes over the trusted budget.
  strict.budget.max_handoffs = 0;
  MaintenanceContract contract = sample_contract(strict);
  EXPECT_EQ(test::status_text(maintenance_contract_admit(contract, strict)), "<ok>");
  contract.budget.max_handoffs = 1;
  EXPECT_EQ(test::status_text(maintenance_contract_admit(contract, strict)), "Contract exceeds the trusted aggregate budget");
  // A provider the policy does not approve.
  MaintenancePolicy claude_only = sample_policy();
  claude_only.providers = {PolicyProvider::Claude};
  claude_only.budget.max_handoffs = 0;
  MaintenanceContract codex = sample_contract(claude_only);
  // Switching the contract to the one provider the policy does not list is refused.
  codex.providers = {PolicyProvider::Codex};
  EXPECT_EQ(test::status_text(maintenance_contract_admit(codex, claude_only)), "Provider is not approved by this policy");
  // A trusted policy that was only re-laid-out still matches.
  auto relaid = maintenance_policy_parse(*maintenance_policy_to_pretty_json(sample_policy()));
  ASSERT_TRUE(relaid.ok());
  EXPECT_EQ(test::status_text(maintenance_contract_admit(sample_contract(), *relaid)), "<ok>");
}

TEST(MaintenanceContract, ChangedPaths) {
  // Changed paths are checked against the contract's admitted scope: 1–64 entries, no duplicates,
  // each canonical and inside an allowed path.
  const MaintenanceContract c = sample_contract();
  std::vector<std::string> many;
  // 65 paths, one over the 64-path limit.
  for (int i = 0; i < 65; ++i) many.push_back("src/f" + std::to_string(i));
  // A path naming an allowed directory itself is in scope. A path with traversal is refused with
  // the canonical-path message rather than the scope message.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"src/a.py"}, "<ok>"},
      {{"src/a.py", "tests/test_bug.py"}, "<ok>"},
      {{}, "A patch must contain 1–64 changed paths"},
      {many, "A patch must contain 1–64 changed paths"},
      {{"src/a.py", "src/a.py"}, "Duplicate changed path"},
      {{"README.md"}, "Changed path is outside the admitted scope"},
      {{"src"}, "<ok>"},
      {{"src/../README.md"}, "Paths must be canonical and repository-relative without traversal"},
  };
  for (const auto& [paths, error] : cases) {
    EXPECT_EQ(test::status_text(maintenance_patch_paths_check(c, paths)), error) << paths.size();
  }
}

TEST(MaintenanceContract, TaskPromptCarriesThePrettyContract) {
  auto prompt = maintenance_contract_to_json(sample_contract(), sample_policy());
  ASSERT_TRUE(prompt.ok()) << prompt.error().to_string();
  // The prompt opens with a fixed instruction line and wraps the contract in BEGIN and END
  // markers. The JSON is pretty-printed with two-space indentation and ends with the END marker
  // and a newline.
  EXPECT_EQ(prompt->rfind("Implement only the bounded maintenance task described in the following JSON data.\n", 0),
            0u);
  const std::string begin = "BEGIN_MAINTENANCE_CONTRACT_JSON\n{\n  \"schemaVersion\": 1,\n";
  EXPECT_NE(prompt->find(begin), std::string::npos);
  const std::string end = "\n  }\n}\nEND_MAINTENANCE_CONTRACT_JSON\n";
  // Keeps the substr below from running on a prompt shorter than the end marker.
  ASSERT_GE(prompt->size(), end.size());
  EXPECT_EQ(prompt->substr(prompt->size() - end.size()), end);
  // bodyTruncated comes just before updatedAtMs inside the issue object, indented four spaces at
  // that depth.
  EXPECT_NE(prompt->find("\"bodyTruncated\": false,\n    \"updatedAtMs\": 1700000000000,"), std::string::npos);
  // No prompt for a contract the policy does not admit.
  MaintenanceContract wider = sample_contract();
  wider.allowed_paths.push_back({"docs", AllowedPathKind::Directory});
  // A contract that admission refuses gets admission's error instead of a prompt.
  EXPECT_EQ(maintenance_contract_to_json(wider, sample_policy()).error().to_string(),
            "Contract broadens the trusted path scope");
}

TEST(MaintenanceContract, CompactRenderingIsBounded) {
  MaintenanceContract c = sample_contract();
  // Each criterion is raised to 1024 bytes and the list filled to 16, the largest sizes the intake
  // rules accept. The title is set to 256 bytes and the body to 32768.
  for (auto& criterion : c.acceptance_criteria) criterion = std::string(1024, 'x');
  while (c.acceptance_criteria.size() < 16) c.acceptance_criteria.push_back(std::string(1024, 'y'));
  set_issue(c, std::string(256, 't'), std::string(32768, 'b'));
  // 16 KiB of criteria and 32 KiB of body stay far below 128 KiB.
  EXPECT_EQ(test::status_text(maintenance_contract_validate(c)), "<ok>");
  const auto compact = maintenance_contract_to_compact_json(c);
  ASSERT_TRUE(compact.ok());
  // Compact rendering puts everything on one line and stays under 128 KiB (131072 bytes) even at
  // these sizes.
  EXPECT_EQ(compact->find('\n'), std::string::npos);
  EXPECT_LT(compact->size(), 131072u);
}

TEST(MaintenanceContract, IntakeRules) {
  // A directory named test does not cover tests/test_x.py, so coverage needs the whole directory
  // name.
  const std::vector<AllowedPath> tests_dir = {{"tests", AllowedPathKind::Directory}};
  const std::vector<AllowedPath> tests_file = {{"tests/test_x.py", AllowedPathKind::File}};
  const std::vector<AllowedPath> test_dir = {{"test", AllowedPathKind::Directory}};
  const std::vector<std::string> ok_criteria = {"works"};
  struct Case {
    std::vector<AllowedPath> allowed;
    std::vector<std::string> tests;
    std::vector<std::string> criteria;
    std::string error;
  };
  // Regression test paths must number 1–16, without duplicates or globs. A criterion may contain
  // line feeds, CRLF and tabs but not other control characters such as BEL. A whitespace-only
  // criterion counts as missing, and 1024 bytes passes while 1025 fails.
  const std::vector<Case> cases = {
      {tests_dir, {"tests/test_x.py"}, ok_criteria, "<ok>"},
      {tests_file, {"tests/test_x.py"}, ok_criteria, "<ok>"},
      {test_dir, {"tests/test_x.py"}, ok_criteria, "Regression test path is outside the allowed changes"},
      {tests_dir, {}, ok_criteria, "Declare 1–16 exact regression test paths"},
      {tests_dir, std::vector<std::string>(17, "tests/a.py"), ok_criteria, "Declare 1–16 exact regression test paths"},
      {tests_dir, {"tests/a.py", "tests/a.py"}, ok_criteria, "Duplicate regression test path"},
      {tests_dir, {"tests/*.py"}, ok_criteria, "Use bounded literal repository paths, not globs or platform aliases"},
      {tests_dir, {"tests/a.py"}, {}, "Declare 1–16 acceptance criteria"},
      {tests_dir, {"tests/a.py"}, {"   "}, "Acceptance criterion is missing, oversized or contains control characters"},
      {tests_dir,
       {"tests/a.py"},
       {std::string(1025, 'x')},
       "Acceptance criterion is missing, oversized or contains control characters"},
      {tests_dir,
       {"tests/a.py"},
       {"bell\x07"},
       "Acceptance criterion is missing, oversized or contains control characters"},
      {tests_dir, {"tests/a.py"}, {"one\ntwo\r\n\tthree"}, "<ok>"},
      {tests_dir, {"tests/a.py"}, {std::string(1024, 'x')}, "<ok>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::status_text(maintenance_intake_validate(c.allowed, c.tests, c.criteria)), c.error)
        << (c.tests.empty() ? "" : c.tests[0]);
  }
  // bounded_text_validate builds its message from the label it is given, here T. The input ends in
  // a multibyte sequence that the validator refuses under the control-character rule.
  EXPECT_EQ(test::status_text(bounded_text_validate("a\xc2\x9f", 10, true, "T")),
            "T is missing, oversized or contains control characters");
}

TEST(MaintenanceContract, ProviderOrder) {
  const std::vector<PolicyProvider> both = {PolicyProvider::Claude, PolicyProvider::Codex};
  const std::vector<PolicyProvider> claude = {PolicyProvider::Claude};
  // An empty selection means every policy provider, in policy order.
  EXPECT_EQ(provider_list_join(*provider_order_parse(both, {})), "claude,codex");
  // A subset kept in policy order is accepted.
  EXPECT_EQ(provider_list_join(*provider_order_parse(both, {PolicyProvider::Codex})), "codex");
  // A reversed or repeated list is refused, and the message spells out both the given order and
  // the policy order.
  EXPECT_EQ(provider_order_parse(both, {PolicyProvider::Codex, PolicyProvider::Claude}).error().to_string(),
            "codex,claude does not follow the policy order claude,codex; list providers in that order and leave out "
            "the ones this job should not use");
  EXPECT_EQ(provider_order_parse(both, {PolicyProvider::Claude, PolicyProvider::Claude}).error().to_string(),
            "claude,claude does not follow the policy order claude,codex; list providers in that order and leave "
            "out the ones this job should not use");
  // A provider missing from the policy gets its own message, which names the providers the policy
  // allows.
  EXPECT_EQ(provider_order_parse(claude, {PolicyProvider::Codex}).error().to_string(),
            "codex is not approved by this repository's policy, which allows claude; add it to the policy's "
            "providers first");
}

}  // namespace
}  // namespace qh::test
