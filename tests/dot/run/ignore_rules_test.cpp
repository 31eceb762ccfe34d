#include "dot/run/ignore_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process_group/bounded.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using test::ScopedEnv;
using test::TempDir;

namespace fs = std::filesystem;

// Rules and paths judged by this matcher and by `git check-ignore` alike.
TEST(IgnoreRules, AgreeWithGitCheckIgnore) {
  TempDir tmp;
  const fs::path repo = tmp / "repo";
  fs::create_directories(repo);
  auto init = run_bounded_command({"git", "init", "-q", repo.string()}, 30);
  ASSERT_TRUE(init.ok() && init->exit_code() == 0);
  // The root rules cover comments, negation, a leading slash, a trailing slash, ** at the start,
  // middle and end, bracket classes with ranges and negation, an escaped trailing space, an
  // escaped hash and a slash in the middle, which anchors a pattern.
  const std::string root_rules =
      "# comment\n"
      "*.log\n"
      "!keep.log\n"
      "/build\n"
      "out/\n"
      "doc/*.tmp\n"
      "**/cache\n"
      "deep/**/x?.txt\n"
      "data/**\n"
      "[abc]z.c\n"
      "[!d-f]y.c\n"
      "trail\\ \n"
      "\\#hash\n"
      "sub/anchored\n";
  tmp.write("repo/.gitignore", root_rules);
  tmp.write("repo/sub/.gitignore", "local.txt\n/only-here\n!*.log\n");
  IgnoreRules rules;
  rules.add("", root_rules);
  // The nested rules go to the matcher under the base "sub", so they apply only below it, as git
  // applies sub/.gitignore; their !*.log re-includes logs there.
  rules.add("sub", "local.txt\n/only-here\n!*.log\n");

  struct PathCase {
    std::string path;
    bool is_dir;
  };
  // Some names are asked both as a directory and as a file, so rules ending in a slash, such as
  // out/, must match only the directory form.
  const std::vector<PathCase> paths = {
      {"a.log", false},        {"keep.log", false},      {"sub/keep.log", false},   {"sub/x.log", false},
      {"build", true},         {"build", false},         {"src/build", true},       {"out", true},
      {"out", false},          {"src/out", true},        {"doc/a.tmp", false},      {"doc/x/a.tmp", false},
      {"a.tmp", false},        {"cache", true},          {"src/cache", true},       {"deep/x1.txt", false},
      {"deep/a/b/x2.txt", false}, {"deep/a/x22.txt", false}, {"data/f", false},     {"data", true},
      {"az.c", false},         {"dz.c", false},          {"ay.c", false},           {"ey.c", false},
      {"trail ", false},       {"trail", false},         {"#hash", false},          {"sub/anchored", false},
      {"x/sub/anchored", false}, {"sub/local.txt", false}, {"sub/deeper/local.txt", false}, {"local.txt", false},
      {"sub/only-here", false}, {"sub/deeper/only-here", false},
  };
  for (const auto& p : paths) {
    // git decides a directory by a trailing slash on the path it is asked about.
    const std::string asked = p.is_dir ? p.path + "/" : p.path;
    // --no-index makes git judge by the ignore rules alone, whether or not a path is tracked, and
    // -q leaves only the exit code.
    auto git = run_bounded_command({"git", "-C", repo.string(), "check-ignore", "-q", "--no-index", asked}, 30);
    ASSERT_TRUE(git.ok());
    // Exit 0 means ignored and 1 means not; any other code is a git failure, reported with its
    // error text.
    ASSERT_TRUE(git->exit_code() == 0 || git->exit_code() == 1) << git->err_text();
    EXPECT_EQ(rules.ignored(p.path, p.is_dir), git->exit_code() == 0) << asked;
  }
}

TEST(IgnoreRules, GlobSegments) {
  struct GlobCase {
    std::string pattern;
    std::string path;
    bool matches;
  };
  const std::vector<GlobCase> cases = {
      {"a/*/c", "a/b/c", true},   {"a/*/c", "a/b/x/c", false}, {"a/**/c", "a/c", true},
      {"a/**/c", "a/b/x/c", true}, {"**/c", "c", true},         {"a/**", "a", false},
      {"a?c", "a/c", false},      {"[a-c]", "b", true},         {"[!a-c]", "b", false},
      {"[x", "[x", true},         {"\\*", "*", true},           {"\\*", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ignore_glob_matches(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace qh
