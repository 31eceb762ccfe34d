/*
 * Checks two helpers from child_environment.h. command_scrub_agent_env builds a ChildCommand whose
 * resolved environment drops every name in kAgentScrubList and forces a few fixed values.
 * run_git_cancellable runs git in a directory under a stop flag and turns each kind of failure
 * into a fixed message. The git tests cover a successful run, a failing command whose
 * secret-bearing argument must not reach the message, a flag already raised before the run, and a
 * PATH with no git on it.
 */
#include "provider_driver/child_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "process_group/env_overrides.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"

namespace qh {
namespace {

TEST(CommandScrubAgentEnv, RemovesAgentSessionVariablesAndMarksTheChild) {
  test::EnvOverrides env;
  // Every scrubbed name is given a value first, so an absent value afterwards can only come from
  // scrubbing. The QUILLHART markers start at values other than "1" to prove they are overwritten.
  // CLAUDE_CONFIG_DIR is not on the scrub list and shows that such names pass through unchanged.
  for (std::string_view name : kAgentScrubList) env.set(std::string(name), "inherited");
  env.set("QUILLHART_ACTIVE", "0").set("QUILLHART_AUTOMATION", "no").set("CLAUDE_CONFIG_DIR", "kept");

  const ChildCommand cmd = command_scrub_agent_env("/bin/agent", "sub");
  for (std::string_view name : kAgentScrubList) {
    EXPECT_FALSE(cmd.resolved_env_value(std::string(name)).has_value()) << name;
  }
  EXPECT_EQ(cmd.resolved_env_value("QUILLHART_ACTIVE"), "1");
  EXPECT_EQ(cmd.resolved_env_value("QUILLHART_AUTOMATION"), "1");
  EXPECT_EQ(cmd.resolved_env_value("CLAUDE_CONFIG_DIR"), "kept");
  EXPECT_EQ(cmd.resolved_env_value("GIT_PAGER"), "cat");
  // The second argument is a relative directory, and PWD resolves it against the test's current
  // directory; for example, "/tmp/x" becomes "/tmp/x/sub".
  EXPECT_EQ(cmd.resolved_env_value("PWD"), (std::filesystem::current_path() / "sub").string());
}

TEST(GitCancellable, ReturnsOutputOnSuccess) {
  test::Sandbox sb;
  sb.git_init(sb.work());
  std::atomic<bool> stop{false};
  auto out = run_git_cancellable(sb.work(), {"rev-parse", "--show-toplevel"}, stop);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->out_text(), std::filesystem::canonical(sb.work()).string() + "\n");
}

TEST(GitCancellable, FailureCarriesRedactedDiagnostics) {
  // The token is set in the environment and also passed as the revision to verify, so the message
  // must leave it out even though the failing command named it.
  test::ScopedEnv secret("QH_GIT_TEST_TOKEN", "branch-secret-9");
  test::TempDir tmp;
  std::atomic<bool> stop{false};
  auto out = run_git_cancellable(tmp.path(), {"rev-parse", "--verify", "branch-secret-9"}, stop);
  ASSERT_FALSE(out.ok());
  const std::string& m = out.error().message();
  EXPECT_EQ(m.rfind("Git could not prepare this run: ", 0), 0u) << m;
  EXPECT_EQ(m.find("branch-secret-9"), std::string::npos) << m;
}

TEST(GitCancellable, RaisedFlagStopsIt) {
  test::TempDir tmp;
  // The flag is raised before the call, so the run must report cancellation instead of printing
  // git's version.
  std::atomic<bool> stop{true};
  auto out = run_git_cancellable(tmp.path(), {"--version"}, stop);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "Worktree preparation was cancelled or exceeded its time limit");
}

TEST(GitCancellable, MissingGit) {
  test::ScopedEnv path("PATH", "/nonexistent");
  test::ScopedEnv shell("SHELL", "/bin/false");
  test::TempDir tmp;
  std::atomic<bool> stop{false};
  auto out = run_git_cancellable(tmp.path(), {"--version"}, stop);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "Git is not installed");
}

}  // namespace
}  // namespace qh
