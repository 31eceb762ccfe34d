/*
 * Exercises run_git against a throwaway repository built in a temporary directory. The tests cover
 * the run directory, pathspec modes, the time limit and output cap, and the blocking of fsmonitor
 * and hooks. They also cover decoding of git's C-quoted path names through git_unquote_path and
 * git_read_quoted_name. The fixture finds git, makes a repository with one commit on main, and
 * runs every setup command through the same runner under test.
 */
#include "process_group/git_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <set>

#include "process_group/proc_scan.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class GitCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto git = find_git();
    ASSERT_TRUE(git.ok()) << git.error().to_string();
    git_ = *git;
    repo_ = tmp_.path() / "repo";
    fs::create_directories(repo_);
    must({"init", "-q", "-b", "main"});
    must({"config", "user.email", "t@example.com"});
    must({"config", "user.name", "T"});
    write("a.txt", "one\n");
    must({"add", "a.txt"});
    must({"commit", "-q", "-m", "first"});
  }

  // A git run in `dir` that must succeed; its standard output.
  std::string must(const std::vector<std::string>& args, const fs::path& dir = {}) const {
    // An empty `dir` means the fixture repository; 10 is the time limit in seconds.
    auto r = run_git(git_, dir.empty() ? repo_ : dir, args, 10);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().to_string();
      return {};
    }
    EXPECT_EQ(r->exit_code(), 0) << r->err_text();
    return r->out_text();
  }

  void write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((repo_ / rel).parent_path());
    std::ofstream(repo_ / rel, std::ios::trunc) << text;
  }

  // An executable script that leaves `marker` behind when anything runs it.
  fs::path marking_script(const fs::path& path, const fs::path& marker) const {
    fs::create_directories(path.parent_path());
    // The path is quoted with single quotes, so a marker path containing a single quote would
    // break the script.
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    // owner_all makes the script executable, which git needs before it can run it as a monitor or
    // hook.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  test::TempDir tmp_;
  fs::path git_;
  fs::path repo_;
};

TEST_F(GitCommand, NonRepositoryIsAResultNotAnError) {
  fs::create_directories(tmp_.path() / "plain");
  auto r = run_git(git_, tmp_.path() / "plain", {"rev-parse", "--show-toplevel"}, 5);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_NE(r->exit_code(), 0);
  EXPECT_NE(r->err_text().find("not a git repository"), std::string::npos) << r->err_text();
}

// With the default pathspec handling, git rejects this query with 128. GitPathspecs::Native lets
// it answer: 0 for ignored, 1 for not ignored.
TEST_F(GitCommand, CheckIgnoreRunsOnlyWithNativePathspecs) {
  write(".gitignore", ".quillhart/\n");
  const std::vector<std::string> args = {"check-ignore", "--quiet", "--", ".quillhart/handoff.md"};
  auto literal = run_git(git_, repo_, args, 5);
  ASSERT_TRUE(literal.ok()) << literal.error().to_string();
  EXPECT_EQ(literal->exit_code(), 128) << literal->err_text();
  auto ignored = run_git(git_, repo_, args, 5, kGitOutputCap, GitPathspecs::Native);
  ASSERT_TRUE(ignored.ok()) << ignored.error().to_string();
  EXPECT_EQ(ignored->exit_code(), 0) << ignored->err_text();
  auto kept = run_git(git_, repo_, {"check-ignore", "--quiet", "--", "a.txt"}, 5, kGitOutputCap, GitPathspecs::Native);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->exit_code(), 1);
}

TEST_F(GitCommand, RunsInTheGivenDirectory) {
  const fs::path fresh = tmp_.path() / "fresh";
  fs::create_directories(fresh);
  must({"init", "-q"}, fresh);
  const std::string top = must({"rev-parse", "--show-toplevel"}, fresh);
  // Strips the trailing newline before comparing with the canonical path.
  EXPECT_EQ(fs::path(top.substr(0, top.size() - 1)), fs::canonical(fresh));
}

TEST_F(GitCommand, ASubdirectoryOfTheWorkTreeIsAPlaceToRunFrom) {
  write("sub/deeper/x.txt", "x\n");
  const fs::path deeper = repo_ / "sub/deeper";
  EXPECT_EQ(must({"rev-parse", "--show-toplevel"}, deeper), fs::canonical(repo_).string() + "\n");
  EXPECT_EQ(must({"rev-parse", "--show-prefix"}, deeper), "sub/deeper/\n");
  // Paths come back relative to the directory, as git shows them there.
  EXPECT_EQ(must({"status", "--short", "--untracked-files=all"}, deeper), "?? x.txt\n");
}

TEST_F(GitCommand, TheProjectsMonitorAndHooksNeverRun) {
  const fs::path monitored = tmp_.path() / "monitor-ran";
  const fs::path hooked = tmp_.path() / "hook-ran";
  must({"config", "core.fsmonitor", marking_script(tmp_.path() / "bin/monitor", monitored).string()});
  marking_script(tmp_.path() / "hooks/post-checkout", hooked);
  must({"config", "core.hooksPath", (tmp_.path() / "hooks").string()});
  write("a.txt", "changed\n");

  auto status = run_git(git_, repo_, {"status", "--short"}, 10);
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(status->out_text(), " M a.txt\n");
  auto checkout = run_git(git_, repo_, {"checkout", "-q", "-b", "other"}, 10);
  ASSERT_TRUE(checkout.ok()) << checkout.error().to_string();
  EXPECT_EQ(checkout->exit_code(), 0) << checkout->err_text();
  EXPECT_FALSE(fs::exists(monitored));
  EXPECT_FALSE(fs::exists(hooked));

  // The same commands without the runner's options do run both programs,
  // so the absence above is the runner's doing.
  const std::string dir = repo_.string();
  // This is the control run: run_bounded_command passes no extra options, so here git does start
  // the monitor and the hook.
  ASSERT_TRUE(run_bounded_command({git_.string(), "-C", dir, "status", "--short"}, 10).ok());
  ASSERT_TRUE(run_bounded_command({git_.string(), "-C", dir, "checkout", "-q", "-b", "control"}, 10).ok());
  EXPECT_TRUE(fs::exists(monitored));
  EXPECT_TRUE(fs::exists(hooked));
}

TEST_F(GitCommand, TheTimeLimitEndsTheRunAndEverythingItStarted) {
  // A sleep nobody else runs, so that a leftover can be found by its argument.
  const std::string marker = std::to_string(2000 + ::getpid() % 1000) + "." + std::to_string(::time(nullptr) % 100000);
  auto r = run_git(git_, repo_, {"-c", "alias.slow=!sleep " + marker, "slow"}, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Workspace command timed out after 1 seconds. Refresh to inspect its resulting state");
  // No process may still carry the marker, so the kill reached the shell's sleep as well as git.
  EXPECT_TRUE(test::eventually_empty([&] { return test::live_processes_with_arg(marker); }).empty());
}

TEST_F(GitCommand, OutputBeyondTheCapIsAnError) {
  write("big.txt", std::string(4096, 'x'));
  must({"add", "big.txt"});
  // A 4096-byte file gives a diff above the 2048-byte cap, reported as 2KiB. The default cap lets
  // the same diff through.
  auto r = run_git(git_, repo_, {"diff", "--cached"}, 10, 2048);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Command output exceeded 2KiB; narrow the request");
  EXPECT_TRUE(run_git(git_, repo_, {"diff", "--cached"}, 10).ok());
}

TEST_F(GitCommand, ShortStatusNamesDecodeToTheFilesOnDisk) {
  // Names with spaces, quotes, backslashes, control bytes and non-ASCII bytes, so both the quoted
  // and the unquoted status forms appear.
  const std::set<std::string> names = {
      "a b.txt", "say \"hi\".md", "back\\slash", "tab\there", "line\nfeed", "caf\xC3\xA9.txt",
      "\xE6\x97\xA5\xE6\x9C\xAC.md", "del\x7F", "bell\a", "plain.txt",
  };
  for (const auto& name : names) write(name, "x\n");
  const std::string out = must({"status", "--short", "--untracked-files=all"});
  std::set<std::string> listed;
  size_t start = 0;
  while (start < out.size()) {
    const size_t nl = out.find('\n', start);
    const std::string_view line = std::string_view(out).substr(start, nl - start);
    ASSERT_TRUE(line.starts_with("?? ")) << line;
    listed.insert(git_unquote_path(line.substr(3)));
    start = nl + 1;
  }
  EXPECT_EQ(listed, names);
  // Non-ASCII names are not quoted at all.
  EXPECT_NE(out.find("?? caf\xC3\xA9.txt\n"), std::string::npos) << out;
}

TEST(GitUnquotePath, DecodesGitsCQuoting) {
  // Octal escapes need exactly three digits no higher than 377. Anything that is not one whole,
  // well-formed quoted name is returned unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain.txt", "plain.txt"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {R"("a b.txt")", "a b.txt"},
      {R"("say \"hi\"")", "say \"hi\""},
      {R"("back\\slash")", "back\\slash"},
      {R"("\a\b\t\n\v\f\r")", "\a\b\t\n\v\f\r"},
      {R"("caf\303\251.txt")", "caf\xC3\xA9.txt"},
      {R"("\177\001\000")", std::string("\x7F\x01\x00", 3)},
      {R"("")", ""},
      // Not one whole quoted name: left as git printed it.
      {R"(back\\slash)", R"(back\\slash)"},
      {R"("unfinished)", R"("unfinished)"},
      {R"("trailing\")", R"("trailing\")"},
      {R"("unknown \q escape")", R"("unknown \q escape")"},
      {R"("short \30")", R"("short \30")"},
      {R"("too big \400")", R"("too big \400")"},
      {R"("not octal \38x")", R"("not octal \38x")"},
      {R"("a" -> "b")", R"("a" -> "b")"},
      {"\"", "\""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(git_unquote_path(text), want) << text;
}

TEST(GitReadQuotedName, StopsAtTheClosingQuote) {
  auto rename = git_read_quoted_name(R"("a \"b\"" -> "c")");
  ASSERT_TRUE(rename.has_value());
  EXPECT_EQ(rename->name, "a \"b\"");
  // The length counts the bytes from the opening quote through the closing one, escapes included:
  // 9 here.
  EXPECT_EQ(rename->length, 9u);
  // Unquoted or unterminated input yields no name.
  EXPECT_FALSE(git_read_quoted_name("a.txt -> b.txt").has_value());
  EXPECT_FALSE(git_read_quoted_name(R"("open)").has_value());
}

}  // namespace
}  // namespace qh
