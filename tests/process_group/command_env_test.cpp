/*
 * Checks the name allowlist for child environments, the command_env_allowlist step that rebuilds a
 * command's environment from it, and the helper that pairs a working directory with PWD. The tests
 * work on a ChildCommand and inspect its resolved environment.
 */
#include "process_group/command_env.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "process_group/child_command.h"
#include "process_group/env_overrides.h"

namespace qh {
namespace {

// Matching is whole-name and ASCII case-insensitive, so PATHX and PAT fail. Extra names widen the
// list only for themselves.
TEST(EnvVarAllowed, MatchesNamesIgnoringAsciiCaseOnly) {
  struct {
    const char* name;
    std::vector<std::string> extra;
    bool allowed;
  } cases[] = {
      {"PATH", {}, true},
      {"path", {}, true},
      {"Http_Proxy", {}, true},
      {"NO_COLOR", {}, true},
      {"PWD", {}, false},
      {"PATHX", {}, false},
      {"PAT", {}, false},
      {"SSH_AUTH_SOCK", {}, false},
      {"SSH_AUTH_SOCK", {"ssh_auth_sock"}, true},
      {"GH_TOKEN", {"SSH_AUTH_SOCK"}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_var_allowed(c.name, c.extra), c.allowed) << c.name;
  }
}

TEST(CommandEnvAllowlist, CopiesOnlyAllowedVariablesExactlyAsHeld) {
  test::EnvOverrides env;
  // With PATH unset, only the lowercase `path` exists, which shows that names are copied as held
  // rather than normalised.
  env.unset("PATH").set("path", "/lower/bin").set("HOME", "/h").set("GH_TOKEN", "t").set("QUILLHART_HOME", "/q");
  env.set("SSH_AUTH_SOCK", "/sock");
  ChildCommand cmd("x");
  // These changes come before the allowlist, which discards both of them.
  cmd.env_set("EARLIER", "1").env_remove("HOME");
  command_env_allowlist(cmd, {"ssh_auth_sock"});
  EXPECT_TRUE(cmd.env_cleared());
  const auto vars = cmd.resolved_env();
  auto has = [&](const std::string& n, const std::string& v) {
    return std::find(vars.begin(), vars.end(), EnvVar{n, v}) != vars.end();
  };
  EXPECT_TRUE(has("path", "/lower/bin"));
  EXPECT_TRUE(has("HOME", "/h"));  // the earlier removal was discarded too
  EXPECT_TRUE(has("SSH_AUTH_SOCK", "/sock"));
  for (const auto& [n, v] : vars) {
    EXPECT_TRUE(env_var_allowed(n, {"ssh_auth_sock"})) << n;
  }
  EXPECT_FALSE(cmd.resolved_env_value("EARLIER").has_value());
  EXPECT_FALSE(cmd.resolved_env_value("GH_TOKEN").has_value());

  // Settings made afterwards reach the child.
  cmd.env_set("AFTER", "2");
  EXPECT_EQ(cmd.resolved_env_value("AFTER"), "2");
}

// A relative dir is joined to the current directory without normalising, so a/../b stays as
// written. Only PWD is set; the working directory itself stays unset.
TEST(CommandSetCwdWithPwd, AbsoluteKeptRelativeJoinedWorkingDirUntouched) {
  const auto cwd = std::filesystem::current_path();
  struct {
    std::filesystem::path dir;
    std::string pwd;
  } cases[] = {
      {"/abs/dir", "/abs/dir"},
      {"sub", (cwd / "sub").string()},
      {"a/../b", (cwd / "a/../b").string()},
  };
  for (const auto& c : cases) {
    ChildCommand cmd("x");
    command_set_cwd_with_pwd(cmd, c.dir);
    EXPECT_EQ(cmd.resolved_env_value("PWD"), c.pwd) << c.dir;
    EXPECT_FALSE(cmd.working_dir().has_value());
  }
}

}  // namespace
}  // namespace qh
