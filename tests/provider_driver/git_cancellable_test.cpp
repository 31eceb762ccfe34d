/*
 * Tests run_git_cancellable, which runs git with the given arguments in a directory while watching
 * a stop flag. On success it returns git's output. A failure gives a message with a fixed prefix
 * and secrets removed, a raised flag gives a cancellation message, and a missing git gives "Git is
 * not installed".
 */
#include "provider_driver/child_environment.h"

#include <gtest/gtest.h>

#include "support/run_binary.h"
#include "support/scoped_env.h"

namespace qh {
namespace {

TEST(GitCancellable, ReturnsOutputOnSuccess) {
  test::Sandbox sb;
  sb.git_init(sb.work());
  std::atomic<bool> stop{false};
  auto out = run_git_cancellable(sb.work(), {"rev-parse", "--show-toplevel"}, stop);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // The expected path is made canonical to match the one git prints, plus the trailing newline.
  EXPECT_EQ(out->stdout_text(), std::filesystem::canonical(sb.work()).string() + "\n");
}

TEST(GitCancellable, FailureCarriesRedactedDiagnostics) {
  test::ScopedEnv secret("QH_GIT_TEST_TOKEN", "branch-secret-9");
  test::TempDir tmp;
  std::atomic<bool> stop{false};
  // The revision being verified equals the secret environment value, so the message must keep its
  // prefix but leave that value out.
  auto out = run_git_cancellable(tmp.path(), {"rev-parse", "--verify", "branch-secret-9"}, stop);
  ASSERT_FALSE(out.ok());
  const std::string& m = out.error().message();
  EXPECT_EQ(m.rfind("Git could not prepare this run: ", 0), 0u) << m;
  EXPECT_EQ(m.find("branch-secret-9"), std::string::npos) << m;
}

TEST(GitCancellable, RaisedFlagStopsIt) {
  test::TempDir tmp;
  // The flag is raised before the call, so even git --version must not report success.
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
