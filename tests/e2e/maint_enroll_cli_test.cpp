// `quillhart maint enroll` through the real binary with the stand-in gh: the
// enrollment written privately with its summary, the options refused with
// nothing written, --force with its backups, --dry-run, --json and
// --print-template.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "maintenance/policy/policy_json.h"
#include "support/gh_standin.h"
#include "support/run_binary.h"
#include "core/text.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kEnroll = {"maint",
                                          "enroll",
                                          "--repo",
                                          "octo/app",
                                          "--reproduce",
                                          R"(["python3","-m","pytest","tests/test_bug.py"])",
                                          "--allow-path",
                                          "src/",
                                          "--allow-path",
                                          "tests/",
                                          "--regression-test",
                                          "tests/test_bug.py"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class MaintEnrollE2E : public ::testing::Test {
 protected:
  MaintEnrollE2E() : gh_(sb_.home()) {}
  fs::path dir() const { return sb_.data_home() / "maintenance" / "octo--app"; }

  Sandbox sb_;
  GhStandin gh_;
};

// Enrollment runs end to end here: one gh query for the repository id, then a fixed 13-line
// summary, then private files that parse back to the same values the summary printed.
TEST_F(MaintEnrollE2E, WritesTheEnrollmentAndPrintsItsSummary) {
  // The id arrives with a trailing newline, and the summary still shows 4242, so the answer is
  // trimmed before it is parsed as an integer.
  gh_.answer(gh_call("api repos/octo/app --jq .id").stdout_text("4242\n"));
  auto r = sb_.run(kEnroll);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = split_lines(r.out);
  // The 13 lines are nine that describe the enrollment, a "next:" heading and three suggested
  // commands, in a fixed order.
  ASSERT_EQ(lines.size(), 13u) << r.out;
  EXPECT_EQ(lines[0], "enrolled octo/app (GitHub id 4242)");
  EXPECT_EQ(lines[1], "  dir         " + dir().string());
  // The revision is "enroll-" plus a timestamp that changes from run to run, so only the prefix
  // and the length are pinned, not the value.
  EXPECT_EQ(lines[2].rfind("  revision    enroll-", 0), 0u);
  EXPECT_EQ(lines[2].size(), std::string("  revision    enroll-20260110T031500Z").size());
  EXPECT_EQ(lines[3], "  providers   claude (0 handoffs)");
  // The program is printed as an absolute path ending in /python3; the directory before it depends
  // on the machine, so only the leading slash and the tail are checked.
  EXPECT_EQ(lines[4].rfind("  reproduce   /", 0), 0u) << lines[4];
  EXPECT_TRUE(lines[4].ends_with("/python3 -m pytest tests/test_bug.py")) << lines[4];
  EXPECT_EQ(lines[5], "  checks      reproduce");
  EXPECT_EQ(lines[6], "  may change  src/, tests/");
  EXPECT_EQ(lines[7], "  tests       tests/test_bug.py");
  // No budget option is passed, so this line shows the defaults: attempt 1800s, job 3600s and a
  // cost cap of $0.
  EXPECT_EQ(lines[8], "  budget      attempt 1800s, job 3600s, cost cap $0");
  EXPECT_EQ(lines[9], "next:");
  EXPECT_EQ(lines[10], "  quillhart up --repo octo/app");
  EXPECT_EQ(lines[11], "  gh label create maintenance --repo octo/app   # skip if the label exists");
  EXPECT_EQ(lines[12], "  quillhart maint run --repo octo/app --label maintenance   # after labelling an issue");

  // Every directory from the data home down to the enrollment directory must end up at 0700,
  // including the ones this run created.
  for (const fs::path& d : {sb_.data_home(), sb_.data_home() / "maintenance", dir()}) {
    EXPECT_EQ(file_mode(d), 0700u) << d;
  }
  for (const char* f : {"policy.json", "intake.json"}) EXPECT_EQ(file_mode(dir() / f), 0600u) << f;
  // The policy is read back through the program's own parser, so the test checks what a later
  // command would load, not just the bytes on disk.
  auto policy = maintenance_policy_parse(read_all(dir() / "policy.json"));
  ASSERT_TRUE(policy.ok()) << policy.error().to_string();
  EXPECT_EQ(policy->repository.id, 4242u);
  // substr(14) drops the 14-character label column "  revision    ", so the stored revision must
  // equal the one printed in the summary.
  EXPECT_EQ(policy->revision, lines[2].substr(14));
  ASSERT_EQ(policy->commands.size(), 1u);
  // The reproduce command is stored with a 600 s timeout while the attempt budget is 1800 s, and
  // its args hold only what follows the program name.
  EXPECT_EQ(policy->commands[0].timeout_seconds, 600u);
  EXPECT_EQ(policy->commands[0].args, (std::vector<std::string>{"-m", "pytest", "tests/test_bug.py"}));
  EXPECT_EQ(policy->required_check_ids, std::vector<std::string>{"reproduce"});
  // intake.json is compared byte for byte: two-space indent, a trailing newline, and a default
  // acceptance criterion because no --accept was given.
  EXPECT_EQ(read_all(dir() / "intake.json"),
            "{\n  \"regressionTestPaths\": [\n    \"tests/test_bug.py\"\n  ],\n  \"acceptanceCriteria\": [\n    "
            "\"The reproduction and every required check pass after the fix.\"\n  ]\n}\n");
  // Exactly one gh call is made; enrollment needs nothing from gh beyond the numeric id.
  EXPECT_EQ(gh_.calls(), (std::vector<std::vector<std::string>>{{"api", "repos/octo/app", "--jq", ".id"}}));
}

TEST_F(MaintEnrollE2E, ForceKeepsBackups) {
  gh_.answer(gh_call("api repos/octo/app --jq .id").stdout_text("4242\n"));
  ASSERT_EQ(sb_.run(kEnroll).exit_code, 0);
  const std::string first = read_all(dir() / "policy.json");
  // Without --force a second enroll fails with exit 1. The first backup below still equals the
  // first policy, which shows this refused run changed nothing.
  auto again = sb_.run(kEnroll);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "quillhart: octo/app is already enrolled in " + dir().string() +
                           "; pass --force to replace it (the current files are kept as .bak)\n");
  auto forced = sb_.run(with(kEnroll, {"--force", "--revision", "r2"}));
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  std::vector<std::string> kept;
  // Backup paths are printed under the 14-character label "  kept        "; substr(14) strips that
  // label and leaves the bare path.
  for (const auto& line : split_lines(forced.out)) {
    if (line.rfind("  kept        ", 0) == 0) kept.emplace_back(line.substr(14));
  }
  // Exactly two backups are kept, the policy's first and the intake's second, each with a suffix
  // and a .bak ending.
  ASSERT_EQ(kept.size(), 2u) << forced.out;
  EXPECT_EQ(read_all(kept[0]), first);
  EXPECT_NE(kept[0].find("/policy.json."), std::string::npos);
  EXPECT_TRUE(kept[0].ends_with(".bak"));
  EXPECT_NE(kept[1].find("/intake.json."), std::string::npos);
  // The replacement policy carries the revision from --revision r2, not a generated enroll- one.
  EXPECT_EQ(maintenance_policy_parse(read_all(dir() / "policy.json"))->revision, "r2");
}

TEST_F(MaintEnrollE2E, BadInputIsRefusedAndNothingIsWritten) {
  // Each case gives the argv, what gh prints for the id query, and the expected message that
  // follows "quillhart: " on stderr.
  struct MaintEnrollCliCase {
    std::vector<std::string> args;
    std::string gh_out;
    std::string error;
  };
  // no_allow has a one-element reproduce and no --allow-path, so each case adds a single
  // allow-path and is judged only on how that path relates to tests/test_bug.py.
  std::vector<std::string> no_allow = {"maint",
                                       "enroll",
                                       "--repo",
                                       "octo/app",
                                       "--reproduce",
                                       R"(["python3"])",
                                       "--regression-test",
                                       "tests/test_bug.py"};
  // "test/" is not a prefix of "tests/", and "tests" has no trailing slash, so it names an exact
  // file; both leave the regression test uncovered. gh's "0\n" parses but fails policy validation,
  // "" fails integer parsing with an empty value between the colons, and most cases answer "1", a
  // valid id, so that only the options are at fault.
  const std::vector<MaintEnrollCliCase> cases = {
      {{"maint", "enroll", "--repo", "octo/app/x", "--reproduce", R"(["python3"])", "--allow-path", "src/",
        "--regression-test", "src/t.py"},
       "1",
       "--repo octo/app/x: Repository must be owner/name, not a URL or command"},
      {with(no_allow, {"--allow-path", "src/*.py"}), "1",
       "--allow-path src/*.py: globs are not accepted; name a directory with a trailing slash (src/) or an exact "
       "file"},
      {with(no_allow, {"--allow-path", "test/"}), "1",
       "--regression-test tests/test_bug.py is not inside any --allow-path (directories end with '/', e.g. "
       "--allow-path tests/)"},
      {with(no_allow, {"--allow-path", "tests"}), "1",
       "--regression-test tests/test_bug.py is not inside any --allow-path (directories end with '/', e.g. "
       "--allow-path tests/)"},
      {with(no_allow, {"--allow-path", ".github/"}), "1",
       "--allow-path .github/: A .github directory grant would include forbidden workflows"},
      {{"maint", "enroll", "--repo", "octo/app", "--reproduce", "pytest -x", "--allow-path", "tests/",
        "--regression-test", "tests/test_bug.py"},
       "1",
       "--reproduce: expected a JSON argv array such as '[\"python3\",\"-m\",\"pytest\",\"tests/test_bug.py\"]' (or "
       "an object with argv, cwd, timeoutSeconds); shell command lines are not accepted"},
      {{"maint", "enroll", "--repo", "octo/app", "--reproduce", R"(["./run.sh"])", "--allow-path", "tests/",
        "--regression-test", "tests/test_bug.py"},
       "1",
       "--reproduce: `./run.sh` is a relative path; a policy pins installed executables, so run repository scripts "
       "through their interpreter, e.g. [\"python3\", \"./run.sh\"]"},
      {with(kEnroll, {"--check", "unit"}), "1",
       "--check unit: expected ID='<argv JSON>', e.g. unit='[\"cargo\",\"test\"]'"},
      {with(kEnroll, {"--check", R"(reproduce=["true"])"}), "1",
       "--check reproduce=…: `reproduce` names the --reproduce command; pick another id"},
      {with(kEnroll, {"--check", R"(unit=["true"])", "--check", R"(unit=["true"])"}), "1",
       "--check unit is given twice"},
      {with(kEnroll, {"--check", "unit=[]"}), "1", "--check unit: the argv array needs a program first"},
      {with(kEnroll, {"--max-handoffs", "1"}), "1",
       "--max-handoffs 1 needs a second provider; pass --provider claude --provider codex, or --max-handoffs 0"},
      {with(kEnroll, {"--max-cost-usd", "101"}), "1", "--max-cost-usd is capped at 100 during the pilot"},
      {with(kEnroll, {"--attempt-timeout", "900", "--job-timeout", "600"}), "1",
       "the job timeout (600s) must cover one attempt (900s); raise --job-timeout or lower --attempt-timeout"},
      {kEnroll, "0\n", "the policy is invalid: Repository ID must be positive"},
      {kEnroll, "", "gh returned no repository id for octo/app: : cannot parse integer from empty string"},
      // What gh prints reaches the terminal only escaped.
      {kEnroll, "\x1b]0;TITLE\x07\x1b[2J42\n",
       "gh returned no repository id for octo/app: \\u{1b}]0;TITLE\\u{7}\\u{1b}[2J42: invalid digit found in string"},
      {with(kEnroll, {"--accept", "bell\x07"}), "1",
       "the intake is invalid: Acceptance criterion is missing, oversized or contains control characters"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    GhStandin gh(sb.home());
    gh.answer(gh_call("api repos/* --jq .id").stdout_text(c.gh_out));
    auto r = sb.run(c.args);
    // Exit 1, an empty stdout and no maintenance directory together show that each refusal happens
    // before anything is written.
    EXPECT_EQ(r.exit_code, 1) << c.error << "\n" << r.err;
    EXPECT_EQ(r.err, "quillhart: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(sb.data_home() / "maintenance")) << c.error;
  }
  // gh itself failing; what it says reaches the terminal only escaped, line
  // by line, and after several lines the advice takes a line of its own.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"HTTP 404: Not Found\n", "HTTP 404: Not Found; check the name and run `gh auth status`"},
      {"\x1b]0;TITLE\x07\x1b[2JHTTP 404\x1b[0m\n",
       "\\u{1b}]0;TITLE\\u{7}\\u{1b}[2JHTTP 404\\u{1b}[0m; check the name and run `gh auth status`"},
      {"error connecting to api.github.com\ncheck your internet \x1b[31mconnection\x1b[0m\n",
       "error connecting to api.github.com\ncheck your internet \\u{1b}[31mconnection\\u{1b}[0m\n"
       "check the name and run `gh auth status`"},
      {"\r\nfirst\r\n\r\nsecond\rthird\r\n",
       "first\nsecond\\u{d}third\n"
       "check the name and run `gh auth status`"},
  };
  for (const auto& [stderr_text, shown] : failures) {
    Sandbox sb;
    GhStandin gh(sb.home());
    gh.answer(gh_call("api repos/octo/app --jq .id").stderr_text(stderr_text).exit(1));
    auto r = sb.run(kEnroll);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "quillhart: gh api repos/octo/app failed: " + shown + "\n");
    EXPECT_FALSE(fs::exists(sb.data_home() / "maintenance"));
  }
}

TEST_F(MaintEnrollE2E, DryRunJsonWritesNothing) {
  // gh answers "+42" and repository_id comes out as 42, so a leading plus sign is accepted by the
  // id parser.
  gh_.answer(gh_call("api repos/octo/app --jq .id").stdout_text("+42\n"));
  // No --max-handoffs is passed, yet the budget's maxHandoffs is 1, so this environment value is
  // what sets it. It also stays in sb_.env for the text run further down.
  sb_.env["QUILLHART_JOBS_MAX_HANDOFFS"] = "1";
  auto r = sb_.run(with(kEnroll, {"--dry-run", "--json", "--provider", "claude", "--provider", "codex",
                                  "--attempt-timeout", "300", "--revision", "v7"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(j["dry_run"], true);
  EXPECT_EQ(j["written"], false);
  // In a dry run, written is false and backups is an empty array, not a missing key.
  EXPECT_EQ(j["backups"], nlohmann::json::array());
  EXPECT_EQ(j["repository_id"], 42);
  EXPECT_EQ(j["repo"], "octo/app");
  EXPECT_EQ(j["directory"], dir().string());
  EXPECT_EQ(j["next_steps"].size(), 3u);
  EXPECT_EQ(j["policy"]["revision"], "v7");
  // Provider names from the command line appear in the policy under their policy spellings,
  // "claudeApi" and "codexApi".
  EXPECT_EQ(j["policy"]["providers"], nlohmann::json({"claudeApi", "codexApi"}));
  EXPECT_EQ(j["policy"]["budget"]["maxHandoffs"], 1);
  // With --attempt-timeout 300 the reproduce command's timeout is 300, below the 600 seen under
  // the default attempt timeout.
  EXPECT_EQ(j["policy"]["commands"][0]["timeoutSeconds"], 300);
  EXPECT_EQ(j["intake"]["regressionTestPaths"], nlohmann::json({"tests/test_bug.py"}));
  // Keys come out sorted at every level.
  EXPECT_LT(r.out.find("\"backups\""), r.out.find("\"directory\""));
  // Sorting is checked at three depths: the top-level object, the policy object and an object
  // nested inside it.
  EXPECT_LT(r.out.find("\"allowedPaths\""), r.out.find("\"budget\""));
  EXPECT_LT(r.out.find("\"kind\""), r.out.find("\"path\""));
  EXPECT_FALSE(fs::exists(sb_.data_home() / "maintenance"));

  // The handoff environment value set above still applies here, which gives "1 handoff". A cost
  // cap of 100 is accepted, while 101 is refused in the bad-input table.
  auto text =
      sb_.run(with(kEnroll, {"--dry-run", "--provider", "claude", "--provider", "codex", "--max-cost-usd", "100"}));
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(split_lines(text.out)[0], "dry run: octo/app would be enrolled (nothing written)");
  EXPECT_EQ(split_lines(text.out)[3], "  providers   claude then codex (1 handoff)");
  EXPECT_EQ(split_lines(text.out)[8], "  budget      attempt 1800s, job 3600s, cost cap $100");
  // A dry run prints no "next:" section, since nothing was enrolled.
  EXPECT_EQ(text.out.find("next:"), std::string::npos);
}

TEST_F(MaintEnrollE2E, PrintTemplate) {
  // A config.toml that cannot be parsed does not stop --print-template, so printing the template
  // never loads that file.
  sb_.dir().write("qh-home/config.toml", "this is not toml = = =");
  auto r = sb_.run({"maint", "enroll", "--print-template"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  // The template's id is 0, the same value that policy validation rejects with "Repository ID must
  // be positive".
  EXPECT_EQ(j["policy.json"]["repository"], nlohmann::json({{"id", 0}, {"name", "OWNER/NAME"}}));
  EXPECT_EQ(j["policy.json"]["revision"], "v1");
  EXPECT_EQ(j["policy.json"]["budget"]["attemptTimeoutSeconds"], 1800);
  EXPECT_EQ(j["intake.json"]["regressionTestPaths"], nlohmann::json({"tests/test_bug.py"}));
  // Offset 4 is right after "{\n  ", so "intake.json" sorts first and the output uses a two-space
  // indent.
  EXPECT_EQ(r.out.find("\"intake.json\""), 4u);
  // The instructions go to stderr, so stdout holds only the JSON parsed above.
  EXPECT_EQ(r.err,
            "Set repository.id to `gh api repos/OWNER/NAME --jq .id`, save each document under "
            "$QUILLHART_HOME/maintenance/OWNER--NAME/, then run `quillhart up --repo OWNER/NAME` to "
            "validate.\n");
  EXPECT_TRUE(gh_.calls().empty());
}

}  // namespace
}  // namespace qh::test
