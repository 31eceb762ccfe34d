/*
 * Checks that command_set_git_quiet_env builds a git command whose environment drops the test's
 * GIT_ and listed GH_ variables but keeps look-alike names, applies each pair of
 * kGitQuietSettings, sets PWD to the repository and runs there with stdin null and both output
 * streams piped.
 */
#include "process_group/git_env.h"

#include <gtest/gtest.h>

#include "process_group/env_overrides.h"

namespace qh {
namespace {

TEST(CommandSetGitQuietEnv, RemovesGitAndGhVariablesAndSetsQuietOnes) {
  test::EnvOverrides env;
  // "GIT_" with nothing after the prefix is expected to go as well.
  env.set("GIT_DIR", "/x").set("GIT_", "x").set("GH_DEBUG", "1").set("GH_DEBUG_API", "1").set("GH_REPO", "o/r");
  env.set("GH_HOST", "h").set("GH_FORCE_TTY", "1").set("GH_BROWSER", "b");
  // These names only resemble the removed ones and must survive: longer GH_ names, lower-case
  // "git_", and "GITX" without the underscore.
  env.set("GH_REPO_OVERRIDE", "kept").set("GH_HOSTNAME", "kept").set("git_lower", "kept").set("GITX", "kept");
  env.set("GH_TOKEN", "kept").set("LC_ALL", "de_DE.UTF-8").set("NO_COLOR", "0");

  const ChildCommand cmd = command_set_git_quiet_env("/usr/bin/git", "/some/repo");
  for (const char* gone : {"GIT_DIR", "GIT_", "GH_DEBUG", "GH_DEBUG_API", "GH_REPO", "GH_HOST", "GH_FORCE_TTY",
                           "GH_BROWSER"}) {
    EXPECT_FALSE(cmd.resolved_env_value(gone).has_value()) << gone;
  }
  for (const char* kept : {"GH_REPO_OVERRIDE", "GH_HOSTNAME", "git_lower", "GITX", "GH_TOKEN"}) {
    EXPECT_TRUE(cmd.resolved_env_value(kept).has_value()) << kept;
  }
  for (const auto& [name, value] : kGitQuietSettings) {
    EXPECT_EQ(cmd.resolved_env_value(std::string(name)), std::string(value)) << name;
  }
  EXPECT_EQ(cmd.resolved_env_value("PWD"), "/some/repo");
  EXPECT_EQ(cmd.working_dir(), std::filesystem::path("/some/repo"));
  EXPECT_EQ(cmd.program(), "/usr/bin/git");
  EXPECT_EQ(cmd.stdin_stdio(), Stdio::Null);
  EXPECT_EQ(cmd.stdout_stdio(), Stdio::Pipe);
  EXPECT_EQ(cmd.stderr_stdio(), Stdio::Pipe);
}

}  // namespace
}  // namespace qh
