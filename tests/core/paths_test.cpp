/*
 * Checks path helpers that work on text alone (tilde expansion and lexical normalization) and
 * helpers that consult the filesystem (resolving, comparing and containment). The filesystem tests
 * build real directories and symlinks under a temporary directory. Some also set the working
 * directory or HOME for their scope.
 */
#include "core/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qh {
namespace {

using test::ScopedCwd;

// Only a leading "~" standing alone or followed by slashes is expanded. Extra slashes after it are
// dropped, so "~//a" stays under home. "~a" and a tilde anywhere else are left as written, and
// empty input stays empty.
TEST(Paths, ExpandTilde) {
  test::ScopedEnv home("HOME", "/home/dev");
  const std::pair<const char*, const char*> cases[] = {
      {"~", "/home/dev"},   {"~/", "/home/dev"},     {"~//", "/home/dev"},
      {"~/a/b", "/home/dev/a/b"},
      {"~//a", "/home/dev/a"},  // never the absolute "/a"
      {"~a", "~a"},         {"a/~", "a/~"},          {"/x/~/y", "/x/~/y"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_tilde_path(in), fs::path(out)) << in;
}

// With HOME unset, "~" stands for "/", so "~/a" becomes "/a".
TEST(Paths, ExpandTildeWithoutHome) {
  test::ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(expand_tilde_path("~/a"), fs::path("/a"));
  EXPECT_EQ(expand_tilde_path("~"), fs::path("/"));
}

// ".", empty components and a trailing slash go. A ".." cancels the component before it; above "/"
// it is dropped, and in a relative path with nothing left to cancel it is kept. For example,
// "a/../../b" becomes "../b", and a path that cancels out entirely gives the empty path, not ".".
TEST(Paths, NormalizeLexically) {
  const std::pair<const char*, const char*> cases[] = {
      {"/../a", "/a"},
      {"/..", "/"},
      {"a/./b", "a/b"},
      {"a//b/", "a/b"},
      {"../a", "../a"},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"a/b/../../..", ".."},
      {"a/..", ""},
      {"./", ""},
      {"/a/b/../c", "/a/c"},
      {"/a/../../../b", "/b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path_lexically(in), fs::path(out)) << in;
}

TEST(Paths, ResolveAbsolute) {
  test::TempDir t;
  fs::create_directories(t / "w");
  fs::create_directories(t / "v");
  fs::create_directory_symlink(t / "v", t / "w" / "link");
  ScopedCwd cwd(t / "w");
  // The relative path is joined to the working directory w and its ".." is collapsed, even though
  // y does not exist.
  EXPECT_EQ(resolve_absolute_path("x/../y"), t / "w" / "y");
  EXPECT_EQ(resolve_absolute_path("link"), t / "v");
  // When the full path does not exist, the link inside it is not followed and the result keeps
  // w/link as written.
  EXPECT_EQ(resolve_absolute_path(t / "w" / "link" / "missing"), t / "w" / "link" / "missing");
  EXPECT_EQ(resolve_absolute_path("."), t / "w");
  test::ScopedEnv home("HOME", (t / "w").string());
  // "~" is expanded from HOME before the link is resolved.
  EXPECT_EQ(resolve_absolute_path("~/link"), t / "v");
}

// A trailing slash, a "." component and a symlink to the same directory all count as the same
// place. Paths that do not exist never compare equal in these cases.
TEST(Paths, SameResolved) {
  test::TempDir t;
  fs::create_directories(t / "a");
  fs::create_directory_symlink(t / "a", t / "l");
  EXPECT_TRUE(paths_same_resolved(t.path().string() + "/a/", t / "a"));
  EXPECT_TRUE(paths_same_resolved(t / "a", t / "l"));
  EXPECT_TRUE(paths_same_resolved(t / "." / "a", t / "a"));
  EXPECT_FALSE(paths_same_resolved(t / "missing", t / "missing" / "more"));
  EXPECT_FALSE(paths_same_resolved(t / "missing1", t / "missing2"));
}

// Containment is judged on resolved paths, never on text. root itself is within, a missing
// descendant is within, and a symlink into root counts. "rootx" shares root's text as a prefix but
// is not inside it.
TEST(Paths, WithinCannotBeFooledByDotDot) {
  test::TempDir t;
  fs::create_directories(t / "root" / "sub");
  fs::create_directories(t / "rootx");
  fs::create_directory_symlink(t / "root", t / "alias");
  const fs::path root = t / "root";
  const std::tuple<fs::path, bool> cases[] = {
      {root, true},
      {root / "sub", true},
      {root / "missing" / "deeper", true},
      {root / ".." / "rootx", false},
      {root / "sub" / ".." / ".." / "root" / "sub", true},
      {root / "missing" / ".." / ".." / "etc", false},
      {t / "rootx", false},  // a prefix of the text is not a parent
      {t / "alias" / "sub", true},
      {t.path(), false},
  };
  // In the case root/missing/../../etc, the ".." steps still climb out of root even though
  // "missing" does not exist, so the answer is false.
  for (const auto& [inner, within] : cases) EXPECT_EQ(path_is_within(inner, root), within) << inner;
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

// paths_same_resolved_tilde expands "~" and ignores "." and trailing slashes. It neither follows
// links nor collapses "..". paths_equal_ignoring_dots drops "." components inside a path, but a
// leading "./" still makes the paths differ.
TEST(Paths, SameResolvedTildeResolvesNoLink) {
  test::TempDir t;
  std::filesystem::create_directories(t / "real");
  std::filesystem::create_directory_symlink(t / "real", t / "link");
  test::ScopedEnv home("HOME", (t / "real").string());
  // The project path's "~" is expanded; links are compared as they are.
  EXPECT_TRUE(paths_same_resolved_tilde(t / "real", "~"));
  EXPECT_TRUE(paths_same_resolved_tilde(t / "real/", (t / "real/.").string()));
  EXPECT_FALSE(paths_same_resolved_tilde(t / "link", t / "real"));
  EXPECT_FALSE(paths_same_resolved_tilde(t / "real", "~/x/.."));
  EXPECT_TRUE(paths_equal_ignoring_dots("/srv/./app/.", "/srv/app"));
  EXPECT_FALSE(paths_equal_ignoring_dots("/srv/x/../app", "/srv/app"));
  EXPECT_FALSE(paths_equal_ignoring_dots("./app", "app"));
}

}  // namespace
}  // namespace qh
