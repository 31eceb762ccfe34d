/*
 * Tests the text helpers around a dot run: the request line and branch name, task log rows built
 * from a request or a finished report, the reading of a child run's output into a report or an
 * error, and the project file listing. The listing tests run git init in a temporary repository.
 * HOME points into the temporary directory and XDG_CONFIG_HOME is unset, so git's global ignore
 * file is the one the test writes under home/.config/git.
 */
#include "dot/run/orchestrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "process_group/bounded.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using test::ScopedEnv;
using test::TempDir;

namespace fs = std::filesystem;

TEST(DotRequestText, CutAtSixtyBytes) {
  // Surrounding spaces are trimmed before the cut, so exactly 60 bytes pass whole, while 100 bytes
  // keep the first 60, then a space and the truncation marker.
  EXPECT_EQ(dot_request_text("  " + std::string(60, 'a') + "  "), "dot: " + std::string(60, 'a'));
  EXPECT_EQ(dot_request_text(std::string(100, 'a')), "dot: " + std::string(60, 'a') + " \xE2\x80\xA6[truncated]");
  EXPECT_EQ(dot_branch_name("1a2b3c4d-0000-4000-8000-000000000000"), "quillhart/chat/1a2b3c4d");
}

TEST(DotTaskLogRows, NewAndFromReport) {
  DotTaskRequest request;
  request.task = "  " + std::string(500, 't') + " ";
  // With no agent set and no project path, a new row says pending with an empty project, and its
  // task is trimmed, then cut at 160 bytes with the same marker.
  TaskLogRow fresh = task_log_row_new(request, "id-1", std::nullopt);
  EXPECT_EQ(fresh.agent, "pending");
  EXPECT_EQ(fresh.project, "");
  EXPECT_EQ(fresh.result, "running");
  EXPECT_EQ(fresh.task, std::string(160, 't') + " \xE2\x80\xA6[truncated]");
  request.agent = AgentKind::Codex;
  EXPECT_EQ(task_log_row_new(request, "id-1", fs::path("/p")).agent, "codex");

  Report report;
  report.id = "id-2";
  report.task = " fix ";
  report.project = "/p/shop";
  report.agent = AgentKind::Claude;
  report.branch = "quillhart/chat/abcd1234";
  const TaskLogRow row = task_log_row_from_report(report, "done");
  EXPECT_EQ(row.task, "fix");
  // A report with a branch links that branch, and one without a worktree leaves the worktree
  // column empty.
  EXPECT_EQ(row.links, "branch quillhart/chat/abcd1234");
  EXPECT_EQ(row.agent, "claude");
  EXPECT_EQ(row.worktree, "");
  // A failure reads "failed, " followed by the context chain, outermost first, joined by colons.
  EXPECT_EQ(dot_failed_result(AppError("inner").context("outer")), "failed, outer: inner");
}

TEST(DotChildReport, ReportOrTheChildsOwnError) {
  Report report;
  report.id = "child-1";
  report.status = ReportStatus::Failed;
  const std::string json = *report_to_json(report);
  struct ChildCase {
    std::string out;
    std::string err;
    std::optional<int> code;
    std::string error;  // empty: the report
  };
  // A report on stdout wins even with exit 1 and an error line. Otherwise the quillhart: line of
  // stderr is the message, and blank lines after it are ignored. An empty message falls back to
  // the exit code, with no code shown as -1. Exit 0 with no report, or with JSON that is not a
  // full report, gives its own error.
  const std::vector<ChildCase> cases = {
      {json + "\n", "quillhart: task did not finish\n", 1, ""},
      {"", "log line\nquillhart: the brain gave an invalid plan twice\n\n", 1, "the brain gave an invalid plan twice"},
      {"", "quillhart: \n", 1, "the project dot failed (exit 1)"},
      {"", "", std::nullopt, "the project dot failed (exit -1)"},
      {"", "quillhart: x\n", 0, "the project dot returned no report"},
      {R"({"id":"x"})", "", 0, "the project dot returned an unreadable report"},
  };
  for (const auto& c : cases) {
    auto got = dot_child_report(c.out, c.err, c.code);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got->id, "child-1");
      EXPECT_EQ(got->status, ReportStatus::Failed);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error) << c.err;
    }
  }
}

class FileListingTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path root = tmp / "repo";
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};

  void SetUp() override {
    fs::create_directories(root);
    auto init = run_bounded_command({"git", "init", "-q", root.string()}, 30);
    ASSERT_TRUE(init.ok() && init->exit_code() == 0);
  }

  std::vector<std::string> listing() {
    std::vector<std::string> out;
    const std::string text = dot_project_file_listing(root);
    for (std::string_view line : split_lines(text)) out.emplace_back(line);
    return out;
  }
};

TEST_F(FileListingTest, DepthTwoWithoutHiddenOrIgnoredEntries) {
  tmp.write("repo/.gitignore", "*.log\nbuild/\n");
  tmp.write("repo/.git/info/exclude", "secret.txt\n");
  tmp.write("home/.config/git/ignore", "*.swp\n");
  tmp.write("repo/.ignore", "vendor\n");
  for (const char* file : {"a.txt", "x.log", "secret.txt", "f.swp", "src/main.c", "src/deep/er.c", "build/out",
                           "vendor/lib.c", ".hidden/h", "src/.env"}) {
    tmp.write(std::string("repo/") + file, "x\n");
  }
  // The symlink to src appears under its own name without a trailing slash, and its target's files
  // are not listed again beneath it.
  fs::create_symlink(root / "src", root / "link");
  const std::vector<std::string> got = listing();
  ASSERT_FALSE(got.empty());
  // Hidden entries and names matched by .gitignore, info/exclude, the global ignore or .ignore are
  // left out. Depth stops at two, so src/deep/ appears but its er.c does not.
  EXPECT_EQ(got.front(), "/");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
            (std::set<std::string>{"/", "a.txt", "src/", "src/main.c", "src/deep/", "link"}));
}

TEST_F(FileListingTest, StopsAfterOneHundredTwentyEntries) {
  for (int i = 0; i < 300; ++i) tmp.write("repo/f" + std::to_string(i), "");
  const std::vector<std::string> got = listing();
  // With 300 files the listing is cut to 121 lines, the root line first and the marker last.
  ASSERT_EQ(got.size(), 121u);
  EXPECT_EQ(got.front(), "/");
  EXPECT_EQ(got.back(), "\xE2\x80\xA6");
}

}  // namespace
}  // namespace qh
