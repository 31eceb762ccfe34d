/*
 * Checks how agent programs are found: find_executable_on_path walks PATH, is_executable_file
 * checks a candidate, and resolve_executable tries the given candidates and asks a login shell
 * about aliases. It also covers the helpers that quote and trim shell text. Each test builds its
 * own files and sets PATH and SHELL through AgentHome.
 */
#include "adapters/install/executable_resolution.h"

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/agent_fixture.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Writes content at p, by default a script that exits 0, creating the parent directories first,
// then sets exactly perms.
fs::path make_file(const fs::path& p, fs::perms perms, const std::string& content = "#!/bin/sh\nexit 0\n") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
  fs::permissions(p, perms);
  return p;
}

// Owner rwx plus read for group and others counts as executable; kPlain has no execute bit at all.
constexpr fs::perms kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kPlain = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

TEST(ExecutableResolution, PathWalkSkipsEmptyEntries) {
  test::AgentHome home;
  home.set_env("SHELL", std::nullopt);
  const fs::path opt = home.root() / "opt";
  make_file(opt / "tool", kExec);
  make_file(home.root() / "cwd" / "tool", kExec);
  const fs::path original_cwd = fs::current_path();
  fs::current_path(home.root() / "cwd");
  // The empty entry between the two colons is skipped rather than read as the current directory,
  // so the tool inside cwd is never found.
  home.set_env("PATH", "/nonexistent::" + opt.string());
  EXPECT_EQ(find_executable_on_path("tool"), opt / "tool");
  home.set_env("PATH", "/nonexistent::");
  EXPECT_FALSE(find_executable_on_path("tool").has_value());
  home.set_env("PATH", std::nullopt);
  EXPECT_FALSE(find_executable_on_path("tool").has_value());
  fs::current_path(original_cwd);
}

TEST(ExecutableResolution, ExecutableFilesAndLinks) {
  test::AgentHome home;
  const fs::path real = make_file(home.root() / "real", kExec);
  fs::create_symlink(real, home.root() / "link");
  make_file(home.root() / "plain", kPlain);
  EXPECT_TRUE(is_executable_file(real));
  EXPECT_TRUE(is_executable_file(home.root() / "link"));
  EXPECT_FALSE(is_executable_file(home.root() / "plain"));
  // A directory and a missing path are not executable files, while a symlink to one is.
  EXPECT_FALSE(is_executable_file(home.root()));
  EXPECT_FALSE(is_executable_file(home.root() / "missing"));
}

TEST(ExecutableResolution, CandidatesAreLabelledByWhereTheyLie) {
  test::AgentHome home;
  home.set_env("PATH", "/nonexistent");
  home.set_env("SHELL", std::nullopt);
  make_file(home.root() / "Goose.app/Contents/MacOS/goose", kExec);
  make_file(home.home() / ".bun/bin/goose", kExec);
  // A hit inside an .app bundle's Contents/MacOS is labelled app-bundle and other hits
  // fallback-dir; a leading ~ in a candidate expands to the home.
  auto bundle = resolve_executable("goose", {home.root() / "Goose.app/Contents/MacOS/goose", "~/.bun/bin/goose"});
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->source, "app-bundle");
  auto fallback = resolve_executable("goose", {home.root() / "missing", "~/.bun/bin/goose"});
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->source, "fallback-dir");
  EXPECT_EQ(fallback->path, home.home() / ".bun/bin/goose");
  EXPECT_FALSE(resolve_executable("goose", {home.root() / "missing"}).has_value());
}

TEST(ExecutableResolution, LoginShellAliasReport) {
  test::AgentHome home;
  home.set_env("PATH", "/usr/bin:/bin");
  const fs::path target = make_file(home.root() / "Users/u/.claude/local/claude", kExec);
  const fs::path log = home.root() / "shell.log";
  // A stand-in interactive shell that answers `command -v` with an alias.
  const fs::path zsh = make_file(home.root() / "shells" / "zsh", kExec,
                                 "#!/bin/sh\nprintf '%s\\n' \"$2\" >> '" + log.string() + "'\n"
                                 "printf \"%s\\n\" \"$SHELL_ANSWER\"\n");
  home.set_env("SHELL", zsh.string());
  home.set_env("SHELL_ANSWER", "alias claude='" + target.string() + "'");
  auto found = resolve_executable("claude", {});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, target);
  EXPECT_EQ(found->source, "path");

  // A bare path answer is taken too, but an alias that adds arguments is rejected.
  home.set_env("SHELL_ANSWER", target.string());
  EXPECT_EQ(resolve_executable("claude", {})->path, target);
  home.set_env("SHELL_ANSWER", "alias claude='claude --x'");
  EXPECT_FALSE(resolve_executable("claude", {}).has_value());

  // The name is single-quoted before it reaches the shell, so it's appears as 'it'\''s' in the
  // logged command.
  EXPECT_FALSE(resolve_executable("it's", {}).has_value());
  EXPECT_NE(test::read_all(log).find("command -v 'it'\\''s'"), std::string::npos) << test::read_all(log);

  // Other shells are never started.
  const fs::path fish = make_file(home.root() / "shells" / "fish", kExec, "#!/bin/sh\necho /bin/sh\n");
  home.set_env("SHELL", fish.string());
  EXPECT_FALSE(resolve_executable("claude", {}).has_value());
}

TEST(ExecutableResolution, SmallHelpers) {
  // shell_single_quote_always quotes even plain words; trim_line_ending removes one line ending,
  // CR LF included; strip_formatted_prefix accepts the "alias name=" and "name=" forms but not
  // other alias reports.
  EXPECT_EQ(shell_single_quote_always("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_single_quote_always("plain"), "'plain'");
  EXPECT_EQ(trim_line_ending("a\r\n"), "a");
  EXPECT_EQ(trim_line_ending("a\n\n"), "a\n");
  EXPECT_EQ(strip_formatted_prefix("alias claude=x", "claude"), "x");
  EXPECT_EQ(strip_formatted_prefix("claude=x", "claude"), "x");
  EXPECT_FALSE(strip_formatted_prefix("claude: aliased to x", "claude").has_value());
}

}  // namespace
}  // namespace qh
