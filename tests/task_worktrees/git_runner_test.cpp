#include "task_worktrees/git_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "process_group/child_command.h"
#include "process_group/git_command.h"
#include "support/temp_dir.h"
#include "task_worktrees/worktree_diff.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs a shell line for the test's own set-up and returns its output.
std::string sh(const std::string& line) {
  std::string cmd = "set -e; " + line + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << line << "\n" << out;
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A repository with one commit, made with the system's git.
void make_repo(const fs::path& dir) {
  sh("mkdir -p " + q(dir) + " && cd " + q(dir) +
     " && git init -q -b main . && git config user.email t@example.com && git config user.name T"
     " && echo one > a.txt && git add a.txt && git commit -q -m first");
}

Result<ChildRunResult> run_sh(const std::string& script, uint64_t secs = 10, uint64_t cap = kGitOutputCap) {
  ChildCommand cmd("/bin/sh");
  cmd.arg("-c").arg(script).stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  return run_workspace_command(cmd, secs, cap);
}

TEST(WorkspaceCommand, ExitCodesAndFailures) {
  auto ok = run_sh("printf 'out  \\n\\n'; printf err >&2; exit 0");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->out, "out  \n\n");
  EXPECT_EQ(ok->err, "err");
  EXPECT_EQ(output_text_trimmed(ok->out), "out");
  EXPECT_TRUE(check_command_output(*ok).ok());

  auto silent = run_sh("exit 1");
  ASSERT_TRUE(silent.ok());
  EXPECT_EQ(silent->exit_code(), 1);
  auto failed = check_command_output(*silent);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Command failed (exit 1): no diagnostic output");

  auto killed = run_sh("kill -9 $$");
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->exit_code().value_or(-1), -1);

  // Secrets in the diagnostic are not repeated.
  auto leaky = run_sh("echo '  token ghp_abcdefghijklmnopqrstuvwxyz0123456789 refused  ' >&2; exit 2");
  auto leak = check_command_output(*leaky);
  ASSERT_FALSE(leak.ok());
  EXPECT_EQ(leak.error().message().rfind("Command failed (exit 2): token ", 0), 0u) << leak.error().message();
  EXPECT_EQ(leak.error().message().find("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_NE(leak.error().message().back(), ' ');
}

TEST(WorkspaceCommand, LimitsEndTheWholeGroup) {
  auto slow = run_sh("sleep 30", 1);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(),
            "Workspace command timed out after 1 seconds. Refresh to inspect its resulting state");

  auto flood = run_sh("head -c 3145728 /dev/zero");
  ASSERT_FALSE(flood.ok());
  EXPECT_EQ(flood.error().message(), "Command output exceeded 2048KiB; narrow the request");

  auto held = run_sh("sleep 30 & exit 0");
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().message(), "Command exited but a child process kept its output open; refresh before retrying");

  ChildCommand missing("/nonexistent/program");
  missing.stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  auto none = run_workspace_command(missing, 5, kGitOutputCap);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "Could not start workspace command");
}

TEST(LocateGit, OnlyTheTopLevelOfACheckout) {
  TempDir t;
  make_repo(t.path() / "repo");
  fs::create_directories(t.path() / "repo/sub");

  auto top = locate_git(t.path() / "repo");
  ASSERT_TRUE(top.ok()) << top.error().to_string();
  EXPECT_EQ(top->root, t.path() / "repo");

  fs::create_directory_symlink(t.path() / "repo", t.path() / "alias");
  auto via_link = locate_git(t.path() / "alias");
  ASSERT_TRUE(via_link.ok()) << via_link.error().to_string();
  EXPECT_EQ(via_link->root, t.path() / "repo");

  auto sub = locate_git(t.path() / "repo/sub");
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().message(),
            "Open the repository root in a project window to manage its changes: " + (t.path() / "repo").string());

  for (const char* p : {"", "/"}) {
    auto r = locate_git(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().message(), "Choose a project first");
  }
  auto gone = locate_git(t.path() / "gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "Project folder is unavailable");

  fs::create_directories(t.path() / "plain");
  auto plain = locate_git(t.path() / "plain");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message().rfind("Command failed (exit 128): ", 0), 0u) << plain.error().message();
}

TEST(GitSafe, HooksAndInheritedGitVariablesHaveNoEffect) {
  TempDir t;
  make_repo(t.path() / "repo");
  // A hook that would leave a mark, and a variable that would point git
  // somewhere else.
  sh("cd " + q(t.path() / "repo") + " && printf '#!/bin/sh\\ntouch " + (t.path() / "hooked").string() +
     "\\n' > .git/hooks/post-checkout && chmod +x .git/hooks/post-checkout");
  ::setenv("GIT_DIR", "/nonexistent", 1);
  auto checkout = locate_git(t.path() / "repo");
  ASSERT_TRUE(checkout.ok()) << checkout.error().to_string();
  auto r = run_git(checkout->git, checkout->root, {"checkout", "-q", "-b", "other"}, 10);
  ::unsetenv("GIT_DIR");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code(), 0) << r->err;
  EXPECT_FALSE(fs::exists(t.path() / "hooked"));
  auto common = git_common_dir(*checkout);
  ASSERT_TRUE(common.ok());
  EXPECT_EQ(*common, t.path() / "repo/.git");
}

TEST(BranchName, FirstOurChecksThenGits) {
  TempDir t;
  make_repo(t.path() / "repo");
  auto checkout = locate_git(t.path() / "repo").value();
  EXPECT_TRUE(validate_branch_name(checkout, std::string(200, 'a')).ok());
  EXPECT_TRUE(validate_branch_name(checkout, "feature/x-1").ok());
  for (std::string bad : {std::string(201, 'a'), std::string(""), std::string("-x"), std::string("@x"),
                          std::string("a\tb"), std::string("a\x7f"), std::string("a\xc2\x85"), std::string("a\xff")}) {
    auto st = validate_branch_name(checkout, bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().message(), "Enter a valid branch name") << bad;
  }
  auto blank = validate_branch_name(checkout, "a b");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message().rfind("Command failed (exit ", 0), 0u) << blank.error().message();
}

TEST(ShellQuote, EveryArgumentPastesAsOneWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"$HOME", "'$HOME'"},
      {"a;rm -rf x", "'a;rm -rf x'"},
      {"a|b", "'a|b'"},
      {"a&b", "'a&b'"},
      {"a\\b", "'a\\b'"},
      {"`id`", "'`id`'"},
      {"*", "'*'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"--flag=value/x.y,z:1+2@3%", "--flag=value/x.y,z:1+2@3%"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& [arg, want] : cases) {
    std::vector<std::string> out{"git"};
    shell_quote_arg(out, arg);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], want) << arg;
    // The shell reads the quoted word back as the original argument.
    if (arg.find('\n') == std::string::npos) {
      EXPECT_EQ(sh("printf '%s' " + out[1]), arg);
    }
  }
}

class WorktreeDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = t.path() / "repo";
    make_repo(repo);
    head = sh("cd " + q(repo) + " && git rev-parse HEAD");
    wt = t.path() / "wt";
    sh("cd " + q(repo) + " && git worktree add -q -b task " + q(wt) + " HEAD");
    record.id = "id-1";
    record.workspace = repo;
    record.request = "r";
    record.worktree = wt;
    record.branch = "task";
    record.base_head = head;
    record.status = "ready";
  }
  std::string diff_error() {
    auto r = task_worktree_diff(record);
    return r.ok() ? std::string("<ok>") : r.error().message();
  }
  TempDir t;
  fs::path repo, wt;
  std::string head;
  TaskWorktree record;
};

TEST_F(WorktreeDiff, ReportsStatusAndChanges) {
  sh("cd " + q(wt) + " && echo two >> a.txt && echo new > b.txt");
  auto r = task_worktree_diff(record);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->rfind("Branch: task\nStarting commit: " + head + "\n\nCurrent checkout status:\n M a.txt\n?? b.txt\n\n"
                     "Changes since task preparation (including local commits and tracked working changes):\n"
                     "diff --git a/a.txt b/a.txt\n",
                     0),
            0u)
      << *r;
  EXPECT_NE(r->find("+two\n"), std::string::npos);
  EXPECT_TRUE(r->ends_with("\n\nUntracked file contents can be inspected from the project files. Commit, push "
                          "and draft PR publication require their separate explicit actions."));
}

TEST_F(WorktreeDiff, ARecordedPathWithATrailingSeparatorIsTheSameCheckout) {
  record.worktree = fs::path(wt.string() + "/");
  auto r = task_worktree_diff(record);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->rfind("Branch: task\n", 0), 0u) << *r;
}

TEST_F(WorktreeDiff, RefusesRecordsThatNoLongerHold) {
  record.status = "archived";
  EXPECT_EQ(diff_error(), "This task worktree is archived; its branch was retained");
  record.status = "ready";

  record.worktree.reset();
  EXPECT_EQ(diff_error(), "Worktree setup did not create a checkout");
  record.worktree = wt;

  fs::create_directory_symlink(t.path(), t.path() / "via");
  record.worktree = t.path() / "via/wt";
  EXPECT_EQ(diff_error(), "Worktree location changed");
  record.worktree = wt;

  for (std::string bad : {std::string(39, 'a'), std::string(65, 'a'), std::string(40, 'g')}) {
    record.base_head = bad;
    EXPECT_EQ(diff_error(), "Recorded starting commit is invalid") << bad;
  }
  record.base_head = std::string(64, 'A');
  EXPECT_NE(diff_error(), "Recorded starting commit is invalid");
  record.base_head = head;

  record.branch = "other";
  EXPECT_EQ(diff_error(), "Worktree is locked or its branch changed");
  record.branch = "task";

  sh("cd " + q(repo) + " && git worktree lock --reason busy " + q(wt));
  EXPECT_EQ(diff_error(), "Worktree is locked or its branch changed");
  sh("cd " + q(repo) + " && git worktree unlock " + q(wt));
  EXPECT_EQ(diff_error(), "<ok>");

  sh("cd " + q(wt) + " && git checkout -q --detach");
  EXPECT_EQ(diff_error(), "Worktree is locked or its branch changed");
}

TEST_F(WorktreeDiff, AnotherRepositoryOrAnUnlistedCheckoutIsRefused) {
  make_repo(t.path() / "stranger");
  record.worktree = t.path() / "stranger";
  EXPECT_EQ(diff_error(), "Worktree repository identity changed");
  record.worktree = wt;

  // git now believes the worktree lives elsewhere.
  std::string admin = sh("cd " + q(wt) + " && git rev-parse --git-dir");
  sh("printf '%s\\n' " + q(t.path() / "moved/.git") + " > " + q(fs::path(admin) / "gitdir"));
  EXPECT_EQ(diff_error(), "The checkout is no longer a worktree of its original repository");
}

}  // namespace
}  // namespace qh
