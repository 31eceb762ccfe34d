/*
 * Tests how a Report that is done, failed or a dry run is turned into words for the user: a
 * sentence, a one-line summary and a next step. A table of reports, each derived from one base
 * report, is checked against dot_report_sentence and dot_report_one_line and against the JSON from
 * dot_report_render, which must carry the same texts. Further tests cover key order in the
 * rendered JSON and what it keeps when the project path cannot be rendered, the project-name and
 * status-word helpers, and how a tool's project argument is resolved to an allowed git checkout.
 */
#include "dot/report_wording.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "dot/project_root.h"
#include "json/writer.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

// Base report that every case starts from. The plan prompt is padded so the dry-run text shows it
// trimmed, and the plan has no test command.
Report wording_report(ReportStatus status, uint64_t files) {
  Report r;
  r.id = "id";
  r.task = "fix the total";
  r.project = "/x/shop";
  r.brain = "claude";
  r.agent = AgentKind::Codex;
  r.status = status;
  r.files_changed = files;
  r.plan = Plan{"/x/shop", AgentKind::Codex, "  fix it  \n", "total right", std::nullopt};
  return r;
}

// One table row: a label for failure messages, the report, and the three expected texts.
struct WordingCase {
  std::string name;
  Report report;
  std::string sentence;
  std::string one_line;
  std::string next_step;
};

std::vector<WordingCase> wording_cases() {
  std::vector<WordingCase> cases;
  auto add = [&](std::string name, Report r, std::string sentence, std::string one_line, std::string next) {
    cases.push_back({std::move(name), std::move(r), std::move(sentence), std::move(one_line), std::move(next)});
  };
  {
    // Only the first non-empty line of the summary is quoted, trimmed; "Second line." is dropped.
    Report r = wording_report(ReportStatus::Done, 1);
    r.tests = TestSummary{"make test", true};
    r.summary = "\n  Fixed the total.  \nSecond line.";
    r.branch = "b";
    add("done with test and branch", r,
        "Done! 1 file changed in shop and the tests pass. Fixed the total. It's on branch b, ready for you to look "
        "at and merge when you're happy.\n",
        "done, 1 file changed, tests pass",
        "Review the diff, then merge when happy: git merge b. Dot never merges on its own.");
  }
  {
    Report r = wording_report(ReportStatus::Done, 2);
    r.tests = TestSummary{"make test", true};
    // With no branch, the next step falls back to running the task again, and with no summary
    // nothing is added to the sentence.
    add("done with test, no branch, no summary", r, "Done! 2 files changed in shop and the tests pass.\n",
        "done, 2 files changed, tests pass", "Run the task again.");
  }
  {
    Report r = wording_report(ReportStatus::Done, 2);
    // With no test result and nothing in unverified, the sentence asks the user to record the test
    // command.
    add("done without a test command", r,
        "Done! 2 files changed in shop. I couldn't run the tests because I don't know this project's test command "
        "yet; tell me once with `quillhart memory open`.\n",
        "done, 2 files changed, no test command known", "Run the task again.");
    // A refusal in unverified switches to the "didn't look safe" wording and the "test command
    // refused, not verified" one-line. The refusal text is not shown, and the branch gets only the
    // short "It's on branch" mention.
    r.unverified = "rm -rf /: not allowed";
    r.branch = "q/b";
    add("done with a refused command", r,
        "Done! 2 files changed in shop. I didn't run the tests because the suggested test command didn't look safe; "
        "record the right one once with `quillhart memory open`. It's on branch q/b.\n",
        "done, 2 files changed, test command refused, not verified",
        "Review the diff, then merge when happy: git merge q/b. Dot never merges on its own.");
  }
  {
    // Zero files in a done report gives the nothing-needed sentence, while the one-line still
    // reports that no test command is known.
    Report r = wording_report(ReportStatus::Done, 0);
    add("nothing to change", r, "Nothing needed changing in shop.\n", "done, 0 files changed, no test command known",
        "Run the task again.");
    r.summary = "All fine already.";
    add("nothing to change, with summary", r, "Nothing needed changing in shop. All fine already.\n",
        "done, 0 files changed, no test command known", "Run the task again.");
  }
  {
    // Failing tests: retried adds "after one retry" to both the sentence and the one-line. Below,
    // a branch adds a pointer in the sentence and the look-at-the-branch next step.
    Report r = wording_report(ReportStatus::Failed, 3);
    r.tests = TestSummary{"make test", false};
    r.retried = true;
    add("failing tests after the retry, no branch", r,
        "I made the change (3 files in shop) but the tests still fail after one retry. tell me to try again or try "
        "with another agent.\n",
        "failed, 3 files changed, tests still fail after one retry", "Run the task again.");
    r.retried = false;
    r.branch = "b";
    add("failing tests with a branch", r,
        "I made the change (3 files in shop) but the tests still fail. The work is on branch b so you can take a "
        "look; tell me to try again or try with another agent.\n",
        "failed, 3 files changed, tests fail",
        "Look at the branch b, then run the task again with a sharper sentence or another agent (--agent).");
    // Even with zero files, failing tests keep the "made the change" wording and the branch
    // pointer.
    r.files_changed = 0;
    add("failing tests, no files", r,
        "I made the change (0 files in shop) but the tests still fail. The work is on branch b so you can take a "
        "look; tell me to try again or try with another agent.\n",
        "failed, 0 files changed, tests fail",
        "Look at the branch b, then run the task again with a sharper sentence or another agent (--agent).");
  }
  {
    // Failed without a test result: the first non-empty line of the summary is quoted with its
    // trailing dots removed, and the work on the branch is mentioned only while files_changed is
    // above zero.
    Report r = wording_report(ReportStatus::Failed, 2);
    r.summary = "\nGave up on the parser...\nmore";
    r.branch = "b";
    add("stopped with summary and progress", r,
        "I couldn't finish this one: the agent said \"Gave up on the parser\". What it got through (2 files) is on "
        "branch b. Try again with a sharper sentence, or pick another agent.\n",
        "failed, 2 files changed, no test command known",
        "Look at the branch b, then run the task again with a sharper sentence or another agent (--agent).");
    r.files_changed = 0;
    r.summary.reset();
    add("stopped, branch but no files", r,
        "I couldn't finish this one: the agent stopped before it was done. Try again with a sharper sentence, or pick "
        "another agent.\n",
        "failed, 0 files changed, no test command known",
        "Look at the branch b, then run the task again with a sharper sentence or another agent (--agent).");
    // A passing test does not change the failed sentence; only the one-line shows that the tests
    // pass, and without a branch the next step is to run the task again.
    r.tests = TestSummary{"make", true};
    r.branch.reset();
    r.files_changed = 1;
    add("failed with a passing test", r,
        "I couldn't finish this one: the agent stopped before it was done. Try again with a sharper sentence, or pick "
        "another agent.\n",
        "failed, 1 file changed, tests pass", "Run the task again.");
  }
  {
    // A dry run prints the plan. The line after "Exact command" stays empty until command is set.
    Report r = wording_report(ReportStatus::DryRun, 0);
    r.brain = "claude (subscription)";
    add("dry run without command", r,
        "Plan (nothing ran). Brain: claude (subscription).\nProject: /x/shop\nAgent: codex\nDone when: total right\n"
        "Test command: none\n\nPrompt for the agent:\nfix it\n\nExact command (runs in a fresh worktree of shop):\n",
        "dry run, nothing ran", "Run it again without --dry-run to do the work.");
    r.plan.test_command = "make check";
    r.command = "codex exec 'fix it'";
    add("dry run with command", r,
        "Plan (nothing ran). Brain: claude (subscription).\nProject: /x/shop\nAgent: codex\nDone when: total right\n"
        "Test command: make check\n\nPrompt for the agent:\nfix it\n\nExact command (runs in a fresh worktree of "
        "shop):\ncodex exec 'fix it'\n",
        "dry run, nothing ran", "Run it again without --dry-run to do the work.");
  }
  return cases;
}

// Each case is checked both through the wording functions and through the rendered JSON, so the
// JSON must carry exactly the same texts.
TEST(ReportWording, SentencesOneLinesAndNextSteps) {
  for (const auto& c : wording_cases()) {
    EXPECT_EQ(dot_report_sentence(c.report), c.sentence) << c.name;
    EXPECT_EQ(dot_report_one_line(c.report), c.one_line) << c.name;
    const nlohmann::json rendered = dot_report_render(c.report);
    EXPECT_EQ(rendered.at("next_step"), c.next_step) << c.name;
    EXPECT_EQ(rendered.at("text"), c.sentence) << c.name;
    EXPECT_EQ(rendered.at("one_line"), c.one_line) << c.name;
    EXPECT_EQ(rendered.at("id"), "id") << c.name;
  }
}

// The rendered keys come out in alphabetical order, and unset optional fields such as branch and
// command appear as null.
TEST(ReportWording, RenderSortsKeysAndSurvivesBadPaths) {
  Report r = wording_report(ReportStatus::Done, 1);
  auto text = json_to_string(dot_report_render(r));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->rfind(R"({"agent":"codex","brain":"claude","branch":null,"command":null,"files_changed":1,)", 0), 0u)
      << *text;
  // With a project path holding a raw 0xFF byte, the render keeps only three keys: text, one_line
  // and next_step.
  r.project = std::filesystem::path(std::string("/x/\xff"));
  const nlohmann::json bad = dot_report_render(r);
  EXPECT_EQ(bad.size(), 3u);
  EXPECT_TRUE(bad.contains("text") && bad.contains("one_line") && bad.contains("next_step"));
}

// The project name is the last path component, and a trailing slash is ignored; "/", a path ending
// in ".." and the empty string come back as given. The status word is the text up to the first
// comma or white space, and an empty word, such as one caused by a leading space or comma, gives
// "unknown".
TEST(ReportWording, NamesAndStatusWords) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"/x/shop", "shop"}, {"/x/shop/", "shop"}, {"/", "/"}, {"shop", "shop"}, {"/x/..", "/x/.."}, {"", ""}};
  for (const auto& [path, name] : names) EXPECT_EQ(report_project_name(path), name) << path;
  const std::vector<std::pair<std::string, std::string>> words = {
      {"done, 1 file changed", "done"}, {"running", "running"}, {"dry run, nothing ran", "dry"},
      {"failed, could not", "failed"}, {"", "unknown"},         {" done", "unknown"},
      {",x", "unknown"},               {"done\tx", "done"}};
  for (const auto& [result, word] : words) EXPECT_EQ(task_result_status_word(result), word) << result;
}

// Creates a temp dir holding a git repository with a sub directory. repo is built from the
// canonical temp path, so it can compare equal to the resolved paths the code returns.
class ProjectArg : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path repo = std::filesystem::weakly_canonical(dir.path()) / "repo";
  void SetUp() override {
    std::filesystem::create_directories(repo / "sub");
    // Setup needs git on PATH; it fails the test when git init fails.
    ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
  }
};

TEST_F(ProjectArg, ResolvesAllowedCheckoutsOnly) {
  // A symlink is refused even though it points at an allowed checkout. A subdirectory resolves to
  // the repository root. A missing, empty or non-string project gives "project is required".
  std::filesystem::create_directory_symlink(repo, dir / "link");
  std::filesystem::create_directories(dir / "plain");
  const std::vector<std::filesystem::path> allowed = {repo};
  struct Case {
    nlohmann::json args;
    std::string error;  // empty: resolves to the repository
  };
  const std::string link = (dir / "link").string();
  const std::string plain = (dir / "plain").string();
  const std::vector<Case> cases = {
      {{{"project", repo.string()}}, ""},
      {{{"project", (repo / "sub").string()}}, ""},
      {{{"project", link}}, link + " is a symlink; pass the real project path"},
      {{{"project", plain}}, plain + " is not inside a git repository"},
      {nlohmann::json::object(), "project is required"},
      {{{"project", ""}}, "project is required"},
      {{{"project", 5}}, "project is required"},
  };
  for (const auto& c : cases) {
    auto got = dot_tool_project_arg(c.args, allowed);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(got)) << c.args.dump();
      EXPECT_EQ(std::get<std::filesystem::path>(got), repo);
    } else {
      ASSERT_TRUE(std::holds_alternative<ControlError>(got)) << c.args.dump();
      EXPECT_EQ(std::get<ControlError>(got).message, c.error);
    }
  }
  // A real repository that is not in the allowed list is refused with its own message.
  auto other = dot_resolve_project_path(repo.string(), {dir / "plain"});
  ASSERT_TRUE(std::holds_alternative<ControlError>(other));
  EXPECT_EQ(std::get<ControlError>(other).message, repo.string() + " is not a Quillhart project; open it in Quillhart first");
  // git_repo_root finds the top of the repository from a subdirectory and gives nothing for a
  // directory outside git or for a missing path.
  EXPECT_EQ(git_repo_root(repo / "sub"), repo);
  EXPECT_FALSE(git_repo_root(dir / "plain"));
  EXPECT_FALSE(git_repo_root(dir / "missing"));
}

}  // namespace
}  // namespace qh
