/*
 * Tests executable lookup. find_executable_on_path is checked against odd PATH values, and
 * is_executable_file against links, directories and modes. resolve_executable is expected to
 * prefer PATH over the given candidate paths, expand ~ in them, fall back to the login shell named
 * by SHELL, and report where the hit came from. Environment changes go through EnvOverrides and
 * files are written into a TempDir with exact permissions, so each case controls what can be
 * found.
 */
#include "process_group/resolve_executable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "process_group/env_overrides.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Creates missing parent directories, writes the text, then sets the exact mode; the path is
// returned for comparison.
fs::path write_file(const fs::path& p, const std::string& text, fs::perms mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, mode);
  return p;
}

const fs::perms kExec = fs::perms::owner_all;
const fs::perms kPlain = fs::perms::owner_read | fs::perms::owner_write;

TEST(FindExecutableOnPath, SkipsEmptyEntriesAndNonExecutables) {
  test::TempDir tmp;
  write_file(tmp.path() / "a" / "tool", "", kPlain);
  const auto good = write_file(tmp.path() / "b" / "tool", "", kExec);
  // This tool sits only in what becomes the current directory in the PATH=":" case below.
  write_file(tmp.path() / "tool", "", kExec);  // only in the current directory
  test::EnvOverrides env;
  // "::" puts an empty entry between a and b; the lookup passes over it and over the
  // non-executable a/tool, landing on b/tool.
  env.set("PATH", (tmp.path() / "a").string() + "::" + (tmp.path() / "b").string());
  EXPECT_EQ(find_executable_on_path("tool"), good);

  const auto old = fs::current_path();
  fs::current_path(tmp.path());
  // An all-empty PATH finds nothing even though the current directory now holds an executable
  // tool, so empty entries are not read as ".".
  env.set("PATH", ":");
  EXPECT_FALSE(find_executable_on_path("tool").has_value());
  fs::current_path(old);

  env.unset("PATH");
  EXPECT_FALSE(find_executable_on_path("tool").has_value());
  // A name with a slash is the path it names.
  EXPECT_EQ(find_executable_on_path(good.string()), good);
  // A name with a slash that is not executable yields nothing rather than a search of PATH.
  EXPECT_FALSE(find_executable_on_path((tmp.path() / "a" / "tool").string()).has_value());
}

TEST(IsExecutableFile, FollowsLinksAndWantsARegularFileWithAnExecuteBit) {
  test::TempDir tmp;
  const auto exe = write_file(tmp.path() / "exe", "", kExec);
  const auto other_only = write_file(tmp.path() / "other", "", fs::perms::owner_read | fs::perms::others_exec);
  const auto plain = write_file(tmp.path() / "plain", "", kPlain);
  fs::create_symlink(exe, tmp.path() / "link");
  fs::create_symlink(tmp.path() / "gone", tmp.path() / "dangling");
  EXPECT_TRUE(is_executable_file(exe));
  // Any execute bit counts, even one for others only.
  EXPECT_TRUE(is_executable_file(other_only));
  EXPECT_TRUE(is_executable_file(tmp.path() / "link"));
  EXPECT_FALSE(is_executable_file(plain));
  EXPECT_FALSE(is_executable_file(tmp.path()));
  EXPECT_FALSE(is_executable_file(tmp.path() / "dangling"));
}

TEST(ResolveExecutable, CandidatesAfterPathWithTildeAndTheirSource) {
  test::TempDir tmp;
  test::EnvOverrides env;
  // With SHELL unset no login shell is asked, and PATH points at a directory that holds no agent
  // yet.
  env.set("HOME", (tmp.path() / "home").string()).set("PATH", (tmp.path() / "empty").string()).unset("SHELL");
  write_file(tmp.path() / "home/.local/bin/agent", "", kPlain);
  const auto bun = write_file(tmp.path() / "home/.bun/bin/agent", "", kExec);
  const auto bundle = write_file(tmp.path() / "Goose.app/Contents/MacOS/agent", "", kExec);

  // ~/.local/bin/agent is not executable, so the second candidate wins with source "fallback-dir";
  // a candidate inside an .app bundle reports "app-bundle" instead.
  auto r = resolve_executable("agent", {"~/.local/bin/agent", "~/.bun/bin/agent", bundle});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->path, bun);
  EXPECT_EQ(r->source, "fallback-dir");

  // Candidates are tried in the order given, so the bundle listed first wins.
  r = resolve_executable("agent", {bundle, "~/.bun/bin/agent"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->path, bundle);
  EXPECT_EQ(r->source, "app-bundle");

  // Once agent is on PATH it wins over the candidates, with source "path".
  const auto on_path = write_file(tmp.path() / "empty/agent", "", kExec);
  r = resolve_executable("agent", {bundle});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->path, on_path);
  EXPECT_EQ(r->source, "path");

  EXPECT_FALSE(resolve_executable("missing", {"~/.local/bin/agent"}).has_value());
}

TEST(ResolveExecutable, HomeUnsetLooksUnderRoot) {
  test::EnvOverrides env;
  env.unset("HOME");
  // With HOME unset, "~" expands to the root, while a "~user" form is left as written.
  EXPECT_EQ(expand_tilde_provider_paths("~/.local/bin/pi"), fs::path("/.local/bin/pi"));
  EXPECT_EQ(expand_tilde_provider_paths("~"), fs::path("/"));
  EXPECT_EQ(expand_tilde_provider_paths("~user/x"), fs::path("~user/x"));
}

// A stand-in login shell that records its arguments and prints `reply`.
fs::path fake_shell(const fs::path& dir, const std::string& name, const std::string& reply) {
  // The script records its second argument, which is the command text the resolver hands the shell
  // (see NameReachesTheShellSingleQuoted).
  return write_file(dir / name,
                    "#!/bin/sh\nprintf '%s\\n' \"$2\" > \"" + (dir / "args").string() + "\"\nprintf '%s\\n' \"" +
                        reply + "\"\n",
                    kExec);
}

TEST(ResolveExecutable, LoginShellAnswersAndAliasesAreUnwrapped) {
  test::TempDir tmp;
  const auto target = write_file(tmp.path() / "opt/claude", "", kExec);
  const auto on_path = write_file(tmp.path() / "bin/realclaude", "", kExec);
  test::EnvOverrides env;
  env.set("PATH", (tmp.path() / "bin").string() + ":/usr/bin:/bin");

  // Quoted aliases are unwrapped to the target path, a bare alias name is looked up on PATH, and
  // both "name=path" and a plain path are accepted. An alias with extra arguments, free text, a
  // path that does not exist, and any reply from fish all yield nothing.
  struct {
    const char* shell;
    std::string reply;
    std::optional<fs::path> found;
  } cases[] = {
      {"zsh", "alias claude='" + target.string() + "'", target},
      {"bash", "alias claude=\\\"realclaude\\\"", on_path},
      {"zsh", "claude=" + target.string(), target},
      {"zsh", target.string(), target},
      {"bash", "alias claude='claude --x'", std::nullopt},
      {"bash", "claude: aliased to something", std::nullopt},
      {"bash", "/no/such/claude", std::nullopt},
      {"fish", target.string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Each case gets its own directory, named by its index in cases, so an args file left by an
    // earlier case cannot count for this one.
    const auto dir = tmp.path() / ("shell-" + std::to_string(&c - cases));
    env.set("SHELL", fake_shell(dir, c.shell, c.reply).string());
    // PATH holds no claude and no candidates are given, so any hit comes from the shell's reply.
    auto r = resolve_executable("claude", {});
    EXPECT_EQ(r.has_value(), c.found.has_value());
    if (r && c.found) {
      EXPECT_EQ(r->path, *c.found);
      EXPECT_EQ(r->source, "path");
    }
    // fish is never started.
    EXPECT_EQ(fs::exists(dir / "args"), std::string(c.shell) != "fish");
  }
}

TEST(ResolveExecutable, NameReachesTheShellSingleQuoted) {
  test::TempDir tmp;
  test::EnvOverrides env;
  env.set("PATH", "/usr/bin:/bin").set("SHELL", fake_shell(tmp.path(), "bash", "").string());
  // The apostrophe closes the quote, is written as \' and the quote reopens, so the name reaches
  // the shell as one word.
  EXPECT_FALSE(resolve_executable("it's", {}).has_value());
  std::ifstream in(tmp.path() / "args");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "command -v 'it'\\''s'");
}

TEST(ResolverTextHelpers, Table) {
  // An empty string still becomes a quoted empty word.
  EXPECT_EQ(shell_single_quote_always(""), "''");
  EXPECT_EQ(shell_single_quote_always("a b"), "'a b'");
  EXPECT_EQ(trim_line_ending("x\r\n"), "x");
  // Only one line ending is removed.
  EXPECT_EQ(trim_line_ending("x\n\n"), "x\n");
  // Quote characters of either kind are stripped from both ends.
  EXPECT_EQ(trim_quotes("'\"x'\""), "x");
  EXPECT_EQ(strip_formatted_prefix("alias a=b", "alias a="), "b");
  // Nothing is returned when the text does not start with the prefix.
  EXPECT_FALSE(strip_formatted_prefix("a=b", "alias a=").has_value());
}

}  // namespace
}  // namespace qh
