// The maintenance policy: every rule with its message, the strict reader of
// policy.json, the canonical text and its digest, and the pretty layout.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "maintenance/policy/policy_fixture.h"
#include "maintenance/policy/policy_json.h"
#include "maintenance/policy/policy_rules.h"
#include "support/status_checks.h"

namespace qh::test {
namespace {


struct PolicyCase {
  std::string name;
  std::function<void(MaintenancePolicy&)> change;
  std::string error;  // "<ok>" when the policy passes
};

TEST(MaintenancePolicy, EveryRuleReportsItsOwnSentence) {
  const std::vector<PolicyCase> cases = {
      {"sample", [](MaintenancePolicy&) {}, "<ok>"},
      {"revision empty", [](MaintenancePolicy& p) { p.revision = ""; },
       "Policy revision must contain 1–80 ASCII letters, digits, dots, underscores or hyphens"},
      {"revision blank", [](MaintenancePolicy& p) { p.revision = "r 1"; },
       "Policy revision must contain 1–80 ASCII letters, digits, dots, underscores or hyphens"},
      {"repository id 0", [](MaintenancePolicy& p) { p.repository.id = 0; }, "Repository ID must be positive"},
      {"repository url", [](MaintenancePolicy& p) { p.repository.name = "https://github.com/octo/app"; },
       "Repository must be owner/name, not a URL or command"},
      {"no allowed path", [](MaintenancePolicy& p) { p.allowed_paths.clear(); }, "Declare 1–64 bounded allowed paths"},
      {"65 allowed paths",
       [](MaintenancePolicy& p) {
         p.allowed_paths.clear();
         for (int i = 0; i < 65; ++i) p.allowed_paths.push_back({"f" + std::to_string(i), AllowedPathKind::File});
       },
       "Declare 1–64 bounded allowed paths"},
      {"duplicate path of other kind",
       [](MaintenancePolicy& p) {
         p.allowed_paths = {{"src", AllowedPathKind::File}, {"src", AllowedPathKind::Directory}};
       },
       "Duplicate allowed path"},
      {"no command", [](MaintenancePolicy& p) { p.commands.clear(); }, "Declare 1–32 commands"},
      {"duplicate command id", [](MaintenancePolicy& p) { p.commands[1].id = "reproduce"; }, "Duplicate command ID"},
      {"check above attempt timeout",
       [](MaintenancePolicy& p) {
         p.budget.attempt_timeout_seconds = 600;
         p.commands[1].timeout_seconds = 900;
       },
       "Check exceeds the attempt timeout"},
      {"duplicate reproduction id",
       [](MaintenancePolicy& p) {
         p.reproduction_ids = {"reproduce", "reproduce"};
       },
       "Duplicate Reproduction IDs"},
      {"no required check", [](MaintenancePolicy& p) { p.required_check_ids.clear(); },
       "Required check IDs must contain 1–32 entries"},
      {"bad required check id", [](MaintenancePolicy& p) { p.required_check_ids = {"a b"}; },
       "Required check IDs must contain 1–80 ASCII letters, digits, dots, underscores or hyphens"},
      {"same id in both lists",
       [](MaintenancePolicy& p) {
         p.required_check_ids = {"reproduce", "unit"};
       },
       "<ok>"},
      {"undefined command", [](MaintenancePolicy& p) { p.required_check_ids = {"lint"}; },
       "Policy references an undefined command"},
      {"one provider with a handoff", [](MaintenancePolicy& p) { p.providers = {PolicyProvider::Codex}; },
       "A handoff requires a second approved provider"},
      {"provider twice",
       [](MaintenancePolicy& p) {
         p.providers = {PolicyProvider::Claude, PolicyProvider::Claude};
       },
       "Choose one or two distinct API-auth providers"},
      {"no provider", [](MaintenancePolicy& p) { p.providers.clear(); },
       "Choose one or two distinct API-auth providers"},
      {"two handoffs fail at the providers", [](MaintenancePolicy& p) { p.budget.max_handoffs = 2; },
       "A handoff requires a second approved provider"},
      {"repairs 1/1/1",
       [](MaintenancePolicy& p) {
         p.budget.max_code_repair_iterations = 1;
         p.budget.max_test_repair_iterations = 1;
         p.budget.max_review_repair_iterations = 1;
       },
       "At most two repairs, including one test and one review repair, are allowed"},
      {"job timeout equal to attempt", [](MaintenancePolicy& p) { p.budget.job_timeout_seconds = 1800; }, "<ok>"},
      {"job timeout below attempt", [](MaintenancePolicy& p) { p.budget.job_timeout_seconds = 1799; },
       "Job timeout must cover an attempt and stay within 10800 seconds"},
      {"job timeout above 10800", [](MaintenancePolicy& p) { p.budget.job_timeout_seconds = 10801; },
       "Job timeout must cover an attempt and stay within 10800 seconds"},
      {"cost 100000001", [](MaintenancePolicy& p) { p.budget.max_cost_microusd = 100000001; },
       "Pilot aggregate cost cap cannot exceed 100 USD"},
      {"cost 0", [](MaintenancePolicy& p) { p.budget.max_cost_microusd = 0; }, "<ok>"},
  };
  for (const auto& c : cases) {
    MaintenancePolicy p = sample_policy();
    c.change(p);
    EXPECT_EQ(test::status_text(maintenance_policy_validate(p)), c.error) << c.name;
  }
}

TEST(MaintenancePolicy, BudgetRules) {
  struct Case {
    MaintenanceBudget budget;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{1800, 3600, 0, 2, 1, 1, 0}, "<ok>"},
      {{0, 3600, 0, 2, 1, 1, 0}, "Attempt timeout must be 1–2700 seconds"},
      {{2701, 3600, 0, 2, 1, 1, 0}, "Attempt timeout must be 1–2700 seconds"},
      {{1800, 3600, 0, 3, 1, 1, 0}, "At most two repairs, including one test and one review repair, are allowed"},
      {{1800, 3600, 0, 2, 2, 0, 0}, "At most two repairs, including one test and one review repair, are allowed"},
      {{1800, 3600, 0, 1, 1, 1, 0}, "At most two repairs, including one test and one review repair, are allowed"},
      {{1800, 3600, 0, 2, 1, 1, 2}, "At most one provider handoff is allowed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::status_text(maintenance_budget_validate(c.budget)), c.error) << c.budget.max_code_repair_iterations;
  }
}

TEST(MaintenancePolicy, RepositoryNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"octo/app", true},
      {"my.org_1/app-2", true},
      {"https://github.com/octo/app", false},
      {"octo/app/x", false},
      {"octo/", false},
      {"-x/app", false},
      {"../app", false},
      {"octo/..", false},
      {"octo", false},
      {"octo/-app", false},
      {std::string(100, 'o') + "/app", true},
      {std::string(101, 'o') + "/app", false},
      {"octo/ap p", false},
  };
  for (const auto& [name, ok] : cases) {
    const Status s = maintenance_repository_validate(name);
    EXPECT_EQ(s.ok(), ok) << name;
    if (!ok) {
      EXPECT_EQ(test::status_text(s), "Repository must be owner/name, not a URL or command") << name;
    }
  }
}

TEST(MaintenancePolicy, AllowedPaths) {
  constexpr std::string_view kGlob = "Use bounded literal repository paths, not globs or platform aliases";
  constexpr std::string_view kCanonical = "Paths must be canonical and repository-relative without traversal";
  constexpr std::string_view kForbidden = "Git metadata and workflow changes are forbidden";
  struct Case {
    AllowedPath path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"src", AllowedPathKind::Directory}, "<ok>"},
      {{"README.md", AllowedPathKind::File}, "<ok>"},
      {{"src/", AllowedPathKind::Directory}, std::string(kCanonical)},
      {{"/src", AllowedPathKind::Directory}, std::string(kCanonical)},
      {{"./src", AllowedPathKind::Directory}, std::string(kCanonical)},
      {{"src/../x", AllowedPathKind::File}, std::string(kCanonical)},
      {{"src//x", AllowedPathKind::File}, std::string(kCanonical)},
      {{"docs.", AllowedPathKind::File}, std::string(kCanonical)},
      {{" src", AllowedPathKind::Directory}, std::string(kCanonical)},
      {{"src\xe2\x80\x83", AllowedPathKind::Directory}, std::string(kCanonical)},  // trailing em space
      {{"src/*.py", AllowedPathKind::File}, std::string(kGlob)},
      {{"C:\\src", AllowedPathKind::File}, std::string(kGlob)},
      {{"a\x7f", AllowedPathKind::File}, std::string(kGlob)},
      {{"", AllowedPathKind::File}, std::string(kGlob)},
      {{std::string(1025, 'a'), AllowedPathKind::File}, std::string(kGlob)},
      {{".GitHub", AllowedPathKind::Directory}, "A .github directory grant would include forbidden workflows"},
      {{".github/CODEOWNERS", AllowedPathKind::File}, "<ok>"},
      {{".github/workflows/ci.yml", AllowedPathKind::File}, std::string(kForbidden)},
      {{".github/Workflows", AllowedPathKind::Directory}, std::string(kForbidden)},
      {{"sub/.GIT/config", AllowedPathKind::File}, std::string(kForbidden)},
      {{"workflows/.github", AllowedPathKind::File}, "<ok>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::status_text(allowed_path_validate(c.path)), c.error) << c.path.path;
  }
}

TEST(MaintenancePolicy, Commands) {
  constexpr std::string_view kPath = "Commands require a canonical absolute executable path, not shell text";
  constexpr std::string_view kShell = "Shell and environment-wrapper commands are not maintenance checks";
  constexpr std::string_view kInline = "Inline interpreter programs are not maintenance checks";
  constexpr std::string_view kArgs = "Command argv exceeds its bounds or contains control characters";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/python3", {"-m", "pytest", "tests/test_x.py"}, ".", "<ok>"},
      {"/usr/bin/env", {"python3"}, ".", std::string(kShell)},
      {"/bin/BASH", {"x"}, ".", std::string(kShell)},
      {"/usr/bin/pwsh.exe", {}, ".", std::string(kShell)},
      {"bin/pytest", {}, ".", std::string(kPath)},
      {"pytest", {}, ".", std::string(kPath)},
      {"/usr/bin//python3", {}, ".", std::string(kPath)},
      {"/usr/local/bin/", {}, ".", std::string(kPath)},
      {"/usr/bin/../python3", {}, ".", std::string(kPath)},
      {"/usr/my bin/x", {}, ".", std::string(kPath)},
      {"/usr/bin/x\xc2\xa0", {}, ".", std::string(kPath)},  // no-break space
      {"/usr/bin\\x", {}, ".", std::string(kPath)},
      {"/usr/bin/python3.12", {"-cprint(1)"}, ".", std::string(kInline)},
      {"/usr/bin/python3", {"-c", "print(1)"}, ".", std::string(kInline)},
      {"/usr/local/bin/deno", {"eval", "x"}, ".", std::string(kInline)},
      {"/usr/local/bin/deno", {"run", "--eval=x"}, ".", std::string(kInline)},
      {"/usr/bin/node", {"--print"}, ".", std::string(kInline)},
      {"/usr/bin/node", {"--printer"}, ".", "<ok>"},
      {"/usr/bin/ruby", {"-e"}, ".", std::string(kInline)},
      {"/usr/bin/ruby", {"-"}, ".", "<ok>"},
      {"/usr/bin/make", {"-e"}, ".", "<ok>"},  // make is no interpreter
      {"/usr/bin/make", std::vector<std::string>(128, "x"), ".", "<ok>"},
      {"/usr/bin/make", std::vector<std::string>(129, "x"), ".", std::string(kArgs)},
      {"/usr/bin/make", {std::string(8193, 'x')}, ".", std::string(kArgs)},
      {"/usr/bin/make", std::vector<std::string>(5, std::string(8192, 'x')), ".", std::string(kArgs)},
      {"/usr/bin/make", {"a\tb"}, ".", std::string(kArgs)},
      {"/usr/bin/make", {"a\xc2\x85"}, ".", std::string(kArgs)},  // U+0085
      {"/usr/bin/make", {}, "./tests", "Paths must be canonical and repository-relative without traversal"},
      {"/usr/bin/make", {}, "tests", "<ok>"},
  };
  for (const auto& c : cases) {
    MaintenanceCommand command{"unit", c.program, c.args, c.cwd, 600};
    EXPECT_EQ(test::status_text(maintenance_command_validate(command)), c.error) << c.program << " " << c.args.size();
  }
  MaintenanceCommand bad_id{"a b", "/usr/bin/make", {}, ".", 600};
  EXPECT_EQ(test::status_text(maintenance_command_validate(bad_id)),
            "Command ID must contain 1–80 ASCII letters, digits, dots, underscores or hyphens");
  for (uint32_t t : {0u, 2701u}) {
    MaintenanceCommand c{"unit", "/usr/bin/make", {}, ".", t};
    EXPECT_EQ(test::status_text(maintenance_command_validate(c)), "Check timeout must be 1–2700 seconds");
  }
}

TEST(MaintenancePolicy, CanonicalTextOfTheDocumentedPolicy) {
  MaintenancePolicy p;
  p.revision = "r1";
  p.repository = {42, "octo/app"};
  p.allowed_paths = {{"src", AllowedPathKind::Directory}};
  p.commands = {{"reproduce", "/usr/bin/python3", {"-m", "pytest"}, ".", 600}};
  p.reproduction_ids = {"reproduce"};
  p.required_check_ids = {"reproduce"};
  p.providers = {PolicyProvider::Claude};
  p.budget = {1800, 3600, 5000000, 2, 1, 1, 0};
  EXPECT_EQ(*maintenance_policy_to_json(p),
            R"({"revision":"r1","repository":{"id":42,"name":"octo/app"},"allowedPaths":[{"path":"src","kind":)"
            R"("directory"}],"commands":[{"id":"reproduce","program":"/usr/bin/python3","args":["-m","pytest"],)"
            R"("cwd":".","timeoutSeconds":600}],"reproductionIds":["reproduce"],"requiredCheckIds":["reproduce"],)"
            R"("providers":["claudeApi"],"budget":{"attemptTimeoutSeconds":1800,"jobTimeoutSeconds":3600,)"
            R"("maxCostMicrousd":5000000,"maxCodeRepairIterations":2,"maxTestRepairIterations":1,)"
            R"("maxReviewRepairIterations":1,"maxHandoffs":0}})");
  // Escapes: the short forms, other controls as \u00xx, "/" and non-ASCII
  // left as they are.
  p.commands[0].args = {std::string("\b\t\n\f\r\x01\x1f\"\\/\xc3\xa9")};
  const std::string text = *maintenance_policy_to_json(p);
  EXPECT_NE(text.find(R"("args":["\b\t\n\f\r\u0001\u001f\"\\/)"
                      "\xc3\xa9"
                      R"("])"),
            std::string::npos)
      << text;
}

TEST(MaintenancePolicy, PrettyLayoutByteForByte) {
  MaintenancePolicy p = sample_policy();
  p.commands[1].args.clear();
  EXPECT_EQ(*maintenance_policy_to_pretty_json(p), R"({
  "revision": "r1",
  "repository": {
    "id": 42,
    "name": "octo/app"
  },
  "allowedPaths": [
    {
      "path": "src",
      "kind": "directory"
    },
    {
      "path": "tests/test_bug.py",
      "kind": "file"
    }
  ],
  "commands": [
    {
      "id": "reproduce",
      "program": "/usr/bin/python3",
      "args": [
        "-m",
        "pytest",
        "tests/test_bug.py"
      ],
      "cwd": ".",
      "timeoutSeconds": 600
    },
    {
      "id": "unit",
      "program": "/usr/bin/make",
      "args": [],
      "cwd": ".",
      "timeoutSeconds": 900
    }
  ],
  "reproductionIds": [
    "reproduce"
  ],
  "requiredCheckIds": [
    "unit"
  ],
  "providers": [
    "claudeApi",
    "codexApi"
  ],
  "budget": {
    "attemptTimeoutSeconds": 1800,
    "jobTimeoutSeconds": 3600,
    "maxCostMicrousd": 5000000,
    "maxCodeRepairIterations": 2,
    "maxTestRepairIterations": 1,
    "maxReviewRepairIterations": 1,
    "maxHandoffs": 1
  }
}
)");
  EXPECT_EQ(*intake_to_pretty_json(Intake{{"tests/a.py"}, {"It works.", "Nothing else breaks."}}), R"({
  "regressionTestPaths": [
    "tests/a.py"
  ],
  "acceptanceCriteria": [
    "It works.",
    "Nothing else breaks."
  ]
}
)");
}

TEST(MaintenancePolicy, ReaderTakesAnyLayoutAndKeyOrderWithTheSameDigest) {
  const MaintenancePolicy p = sample_policy();
  const std::string pretty = *maintenance_policy_to_pretty_json(p);
  auto parsed = maintenance_policy_parse(pretty);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  EXPECT_EQ(*parsed, p);
  // The same document with its keys in another order and other white space.
  const std::string shuffled = R"({"budget":{"maxHandoffs":1,"maxReviewRepairIterations":1,
    "maxTestRepairIterations":1,"maxCodeRepairIterations":2,"maxCostMicrousd":5000000,
    "jobTimeoutSeconds":3600,"attemptTimeoutSeconds":1800},
    "providers":["claudeApi","codexApi"], "requiredCheckIds":["unit"],"reproductionIds":["reproduce"],
	"commands":[{"timeoutSeconds":600,"cwd":".","args":["-m","pytest","tests/test_bug.py"],
	  "program":"/usr/bin/python3","id":"reproduce"},{"cwd":".","id":"unit","args":["test"],
	  "program":"/usr/bin/make","timeoutSeconds":900}],
    "allowedPaths":[{"kind":"directory","path":"src"},{"kind":"file","path":"tests/test_bug.py"}],
    "repository":{"name":"octo/app","id":42},"revision":"r1"}   )";
  auto reordered = maintenance_policy_parse(shuffled);
  ASSERT_TRUE(reordered.ok()) << reordered.error().to_string();
  EXPECT_EQ(*maintenance_policy_digest(*reordered), *maintenance_policy_digest(p));
  MaintenancePolicy changed = p;
  changed.commands[1].args = {"check"};
  EXPECT_NE(*maintenance_policy_digest(changed), *maintenance_policy_digest(p));
  EXPECT_EQ(maintenance_policy_digest(p)->size(), 64u);
}

// The canonical text of the sample policy with the first `from` replaced by
// `to`.
std::string policy_text_replaced(std::string_view from, std::string_view to) {
  std::string s = *maintenance_policy_to_json(sample_policy());
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(MaintenancePolicy, ReaderRefusals) {
  const std::string good = *maintenance_policy_to_json(sample_policy());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"extra top-level key", policy_text_replaced(R"("revision":"r1",)", R"("revision":"r1","x":1,)")},
      {"extra repository key", policy_text_replaced(R"("id":42,)", R"("id":42,"url":"u",)")},
      {"extra allowed path key", policy_text_replaced(R"("kind":"directory")", R"("kind":"directory","mode":1)")},
      {"extra command key", policy_text_replaced(R"("id":"unit",)", R"("id":"unit","env":{},)")},
      {"extra budget key", policy_text_replaced(R"("maxHandoffs":1)", R"("maxHandoffs":1,"maxTurns":3)")},
      {"command without cwd", policy_text_replaced(R"("cwd":".","timeoutSeconds":900)", R"("timeoutSeconds":900)")},
      {"key twice", policy_text_replaced(R"("revision":"r1",)", R"("revision":"r1","revision":"r2",)")},
      {"u8 out of range", policy_text_replaced(R"("maxHandoffs":1)", R"("maxHandoffs":256)")},
      {"u32 out of range", policy_text_replaced(R"("timeoutSeconds":900)", R"("timeoutSeconds":4294967296)")},
      {"negative id", policy_text_replaced(R"("id":42,)", R"("id":-42,)")},
      {"unknown kind", policy_text_replaced(R"("kind":"directory")", R"("kind":"tree")")},
      {"unknown provider", policy_text_replaced(R"("claudeApi")", R"("claude")")},
      {"trailing text", good + " x"},
      {"two values", good + good},
  };
  for (const auto& [name, text] : cases) {
    auto parsed = maintenance_policy_parse(text);
    ASSERT_FALSE(parsed.ok()) << name;
    EXPECT_EQ(parsed.error().message(), "Invalid maintenance policy JSON") << name;
    EXPECT_GT(parsed.error().chain().size(), 1u) << name;
  }
  // A readable policy that breaks a rule reports the rule itself.
  auto invalid = maintenance_policy_parse(policy_text_replaced(R"("id":42,)", R"("id":0,)"));
  EXPECT_EQ(invalid.error().to_string(), "Repository ID must be positive");
}

TEST(MaintenancePolicy, ReaderRefusalsNameTheirCause) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {policy_text_replaced(R"("revision":"r1",)", R"("revision":"r1","x":1,)"),
       "unknown field `x`, expected one of `revision`, `repository`, `allowedPaths`, `commands`, "
       "`reproductionIds`, `requiredCheckIds`, `providers`, `budget`"},
      {policy_text_replaced(R"("id":42,)", R"("id":42,"url":"u",)"), "unknown field `url`, expected `id` or `name`"},
      {policy_text_replaced(R"("id":"unit",)", R"("id":"unit","env":{},)"),
       "unknown field `env`, expected one of `id`, `program`, `args`, `cwd`, `timeoutSeconds`"},
      {policy_text_replaced(R"("cwd":".","timeoutSeconds":900)", R"("timeoutSeconds":900)"), "missing field `cwd`"},
      {policy_text_replaced(R"("maxHandoffs":1)", R"("maxHandoffs":256)"),
       "invalid value: integer `256`, expected u8 for field `maxHandoffs`"},
      {policy_text_replaced(R"("kind":"directory")", R"("kind":"tree")"),
       "unknown variant `tree`, expected `file` or `directory`"},
      // An entry's unknown member is found before its kind is looked at.
      {policy_text_replaced(R"("kind":"directory")", R"("kind":"tree","mode":1)"),
       "unknown field `mode`, expected `path` or `kind`"},
      {policy_text_replaced(R"("claudeApi")", R"("claude")"),
       "unknown variant `claude`, expected `claudeApi` or `codexApi`"},
      {policy_text_replaced(R"("allowedPaths":[)", R"("allowedPaths":{},"a":[)"),
       "invalid type: map, expected a sequence for field `allowedPaths`"},
      {policy_text_replaced(R"("budget":{)", R"("budget":null,"b":{)"),
       "invalid type: null, expected struct MaintenanceBudget"},
  };
  for (const auto& [text, cause] : cases) {
    auto parsed = maintenance_policy_parse(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().to_string(), "Invalid maintenance policy JSON: " + cause) << text;
  }
}

TEST(MaintenancePolicy, SizeLimitIsCheckedBeforeReading) {
  std::string text = *maintenance_policy_to_pretty_json(sample_policy());
  text.append(kMaxPolicyBytes - text.size(), ' ');
  ASSERT_EQ(text.size(), 131072u);
  EXPECT_TRUE(maintenance_policy_parse(text).ok());
  text.push_back(' ');
  EXPECT_EQ(maintenance_policy_parse(text).error().to_string(), "Maintenance policy exceeds 128 KiB");
  EXPECT_EQ(maintenance_policy_parse(std::string(131073, 'x')).error().to_string(),
            "Maintenance policy exceeds 128 KiB");
  // The canonical text is bounded too.
  MaintenancePolicy big = sample_policy();
  for (int i = 0; i < 30; ++i) {
    big.commands.push_back(
        {"c" + std::to_string(i), "/usr/bin/make", std::vector<std::string>(8, std::string(600, 'x')), ".", 60});
  }
  EXPECT_EQ(test::status_text(maintenance_policy_validate(big)), "Maintenance policy exceeds 128 KiB");
}

}  // namespace
}  // namespace qh::test
