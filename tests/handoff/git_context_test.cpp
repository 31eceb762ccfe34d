/*
 * Drives collect_git_handoff_context against real git repositories built in a sandbox work folder,
 * and checks the HandoffContext fields it fills: head, short status, diff stat, relevant files,
 * recent commits and changed hunks. The fixture runs /usr/bin/git with the sandbox's environment
 * inside the repo folder to set up each repository state. collect() then reads that state back
 * through the function under test. Cases cover an empty history, renames and deletions, the caps,
 * oddly named files, a subdirectory, a configured filesystem monitor, and a folder outside any
 * work tree, where fields set beforehand must stay as they were.
 */
#include "handoff/git_context.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/text.h"
#include "support/log_capture.h"
#include "support/run_binary.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;

class GitContext : public ::testing::Test {
 protected:
  // Every test builds its repository in this one folder, so git(), write() and collect() all agree
  // on where it is.
  fs::path repo() const { return sb_.work() / "repo"; }

  // Runs git from inside repo() with the sandbox environment. A nonzero exit records a test
  // failure but still returns what git printed, so the test goes on.
  std::string git(std::vector<std::string> args) const {
    test::RunOptions o;
    o.program = "/usr/bin/git";
    o.args = std::move(args);
    o.env = sb_.env;
    o.cwd = repo();
    auto r = test::run_process(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((repo() / rel).parent_path());
    // The write truncates, so rewriting a tracked file is how the tests make a modification.
    std::ofstream(repo() / rel, std::ios::trunc) << text;
  }
  HandoffContext collect() const {
    // Starts from an empty context, so every field seen afterwards was filled by the collector.
    HandoffContext ctx;
    ctx.project = repo();
    collect_git_handoff_context(ctx);
    return ctx;
  }
  std::string head() const {
    // The short hash with git's trailing line feed stripped is the form expected in git_head.
    std::string h = git({"rev-parse", "--short", "HEAD"});
    while (!h.empty() && h.back() == '\n') h.pop_back();
    return h;
  }

  Sandbox sb_;
};

TEST_F(GitContext, CleanTree) {
  sb_.git_init(repo());
  const auto ctx = collect();
  EXPECT_EQ(ctx.git_head, head());
  EXPECT_EQ(ctx.git_status, "clean");
  EXPECT_EQ(ctx.git_diff_stat, "clean");
  EXPECT_TRUE(ctx.relevant_files.empty());
  // A sandbox repository starts with one commit, listed as its short hash followed by its subject.
  EXPECT_EQ(ctx.recent_commits, (std::vector<std::string>{head() + " initial"}));
  EXPECT_TRUE(ctx.changed_hunks.empty());
}

TEST_F(GitContext, UntrackedFilesOnly) {
  sb_.git_init(repo());
  write("new.txt", "n\n");
  const auto ctx = collect();
  EXPECT_EQ(ctx.git_status, "?? new.txt");
  EXPECT_EQ(ctx.relevant_files, (std::vector<std::string>{"new.txt"}));
  // Untracked files alone give no tracked diff, so the stat holds a sentence pointing at the
  // status instead of staying unset.
  EXPECT_EQ(ctx.git_diff_stat, "No tracked-file diff; see working-tree status for untracked files.");
  EXPECT_TRUE(ctx.changed_hunks.empty());
}

TEST_F(GitContext, ChangesRenamesAndDeletions) {
  sb_.git_init(repo());
  write("a.txt", "one\ntwo\nthree\n");
  write("b.txt", "bee\n");
  write("gone.txt", "bye\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "second"});
  write("a.txt", "one\nTWO\nthree\n");
  git({"mv", "b.txt", "c.txt"});
  fs::remove(repo() / "gone.txt");

  // Fields are preset here: relevant_files is extended rather than replaced, while the stale
  // recent_commits and changed_hunks entries are dropped.
  HandoffContext ctx;
  ctx.project = repo();
  ctx.relevant_files = {"a.txt", "from-transcript.md"};
  ctx.recent_commits = {"stale"};
  ctx.changed_hunks = {"stale"};
  collect_git_handoff_context(ctx);

  // An unstaged edit, a staged rename and an unstaged deletion come out as git's short status
  // lines, joined by line feeds with no trailing one.
  EXPECT_EQ(ctx.git_status, " M a.txt\nR  b.txt -> c.txt\n D gone.txt");
  // Known paths are not repeated; a rename contributes its new name only.
  EXPECT_EQ(ctx.relevant_files, (std::vector<std::string>{"a.txt", "from-transcript.md", "c.txt", "gone.txt"}));
  ASSERT_TRUE(ctx.git_diff_stat.has_value());
  EXPECT_NE(ctx.git_diff_stat->find("3 files changed"), std::string::npos) << *ctx.git_diff_stat;
  EXPECT_EQ(ctx.recent_commits.size(), 2u);
  EXPECT_TRUE(ctx.recent_commits[0].ends_with(" second"));
  // Each hunk is its file name and hunk header plus the context text git shows after it; the
  // content-free rename gives no hunk.
  EXPECT_EQ(ctx.changed_hunks, (std::vector<std::string>{"a.txt: @@ -2 +2 @@ one", "gone.txt: @@ -1 +0,0 @@"}));
}

TEST_F(GitContext, RepositoryWithoutCommits) {
  fs::create_directories(repo());
  // Plain git init rather than sb_.git_init, so HEAD names no commit yet.
  git({"init", "-q"});
  write("f.txt", "x\n");
  HandoffContext ctx;
  ctx.project = repo();
  ctx.git_head = "stale";
  collect_git_handoff_context(ctx);
  // A stale head is cleared, not kept, when HEAD names no commit.
  EXPECT_EQ(ctx.git_head, std::nullopt);
  EXPECT_EQ(ctx.git_status, "?? f.txt");
  EXPECT_EQ(ctx.git_diff_stat, "No tracked-file diff; see working-tree status for untracked files.");
  EXPECT_TRUE(ctx.recent_commits.empty());
  EXPECT_TRUE(ctx.changed_hunks.empty());
}

TEST_F(GitContext, ManyChangedFilesAreCapped) {
  sb_.git_init(repo());
  for (int i = 0; i < 150; ++i) write("f" + std::to_string(1000 + i) + ".txt", std::string(80, 'x') + "\n");
  const auto ctx = collect();
  // 150 untracked files, yet relevant_files stops at 100 and keeps the first ones in status order.
  EXPECT_EQ(ctx.relevant_files.size(), 100u);
  EXPECT_EQ(ctx.relevant_files.front(), "f1000.txt");
  // 150 status lines of 14 bytes fit the 8000-byte budget whole.
  EXPECT_FALSE(ctx.git_status->ends_with(kTruncationMarker));

  for (int i = 0; i < 700; ++i) write("long/name" + std::to_string(10000 + i) + ".txt", "y\n");
  // Showing every untracked file makes git list each of the 700 new names on its own line, which
  // pushes the status past its budget.
  git({"config", "status.showUntrackedFiles", "all"});
  const auto big = collect();
  EXPECT_TRUE(big.git_status->ends_with(kTruncationMarker));
  // The status is cut to exactly 8000 bytes, and the marker is appended after them.
  EXPECT_EQ(big.git_status->size(), 8000 + kTruncationMarker.size());
}

TEST_F(GitContext, UnusualNamesAreListedAsTheFilesAreNamed) {
  sb_.git_init(repo());
  write("a b.txt", "spaced\n");
  // The accented name is written as its UTF-8 bytes.
  write("caf\xC3\xA9.txt", "accented\n");
  write("say \"hi\".md", "quoted\n");
  const auto fresh = collect();
  // The status keeps git's own text: quoted where git quotes.
  EXPECT_EQ(fresh.git_status, "?? \"a b.txt\"\n?? caf\xC3\xA9.txt\n?? \"say \\\"hi\\\".md\"");
  // relevant_files hold the real names, with git's quotes and escapes undone.
  EXPECT_EQ(fresh.relevant_files,
            (std::vector<std::string>{"a b.txt", "caf\xC3\xA9.txt", "say \"hi\".md"}));

  git({"add", "."});
  git({"commit", "-q", "-m", "names"});
  git({"mv", "a b.txt", "c d.txt"});
  git({"mv", "caf\xC3\xA9.txt", "th\xC3\xA9.txt"});
  const auto renamed = collect();
  EXPECT_EQ(renamed.git_status, "R  \"a b.txt\" -> \"c d.txt\"\nR  caf\xC3\xA9.txt -> th\xC3\xA9.txt");
  // A rename adds only its new name, unquoted.
  EXPECT_EQ(renamed.relevant_files, (std::vector<std::string>{"c d.txt", "th\xC3\xA9.txt"}));
}

TEST_F(GitContext, ASubdirectoryOfTheWorkTreeIsReadFromThere) {
  sb_.git_init(repo());
  write("sub/kept.txt", "k\n");
  git({"add", "sub/kept.txt"});
  git({"commit", "-q", "-m", "sub"});
  write("sub/x.txt", "x\n");
  HandoffContext ctx;
  // From a subdirectory, status paths are relative to it, so the new file shows as x.txt.
  ctx.project = repo() / "sub";
  collect_git_handoff_context(ctx);
  EXPECT_EQ(ctx.git_head, head());
  EXPECT_EQ(ctx.git_status, "?? x.txt");
  EXPECT_EQ(ctx.relevant_files, (std::vector<std::string>{"x.txt"}));
}

TEST_F(GitContext, TheProjectsFilesystemMonitorNeverRuns) {
  sb_.git_init(repo());
  const fs::path marker = sb_.work() / "monitor-ran";
  const fs::path monitor = sb_.work() / "monitor";
  // A monitor hook that leaves a marker file whenever git invokes it.
  std::ofstream(monitor) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  fs::permissions(monitor, fs::perms::owner_all);
  git({"config", "core.fsmonitor", monitor.string()});
  write("README.md", "changed\n");

  const auto ctx = collect();
  // The edit is still seen, so the status was read without invoking the monitor.
  EXPECT_EQ(ctx.git_status, " M README.md");
  EXPECT_FALSE(fs::exists(marker));
  // Plain git does run it: the absence above is not an accident of set-up.
  git({"status", "--short"});
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(GitContext, OutsideAWorkTreeNothingChanges) {
  fs::create_directories(repo());
  HandoffContext ctx;
  ctx.project = repo();
  ctx.git_head = "h";
  ctx.git_status = "s";
  ctx.relevant_files = {"r"};
  ctx.recent_commits = {"c"};
  // The log is captured to check that git's failure is recorded.
  test::LogCapture log;
  collect_git_handoff_context(ctx);
  // Git's refusal is kept for whoever asks why there is no git context.
  EXPECT_EQ(log.count_with({"git rev-parse in " + repo().string(), "exited with status 128", "not a git repository"}),
            1u)
      << log.dump();
  // Preset fields are left as they were, and the diff stat stays unset.
  EXPECT_EQ(ctx.git_head, "h");
  EXPECT_EQ(ctx.git_status, "s");
  EXPECT_EQ(ctx.git_diff_stat, std::nullopt);
  EXPECT_EQ(ctx.relevant_files, (std::vector<std::string>{"r"}));
  EXPECT_EQ(ctx.recent_commits, (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace qh
