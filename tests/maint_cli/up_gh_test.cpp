// The gh calls of `quillhart up` against the stand-in gh: a hanging gh is
// stopped at the limit, reads as signed out for `auth status` and as
// "could not run gh" for the repository lookup.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "maint_cli/up_command.h"
#include "support/gh_standin.h"
#include "support/gh_standin_fixture.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

using UpGhTest = GhStandinTest;

TEST_F(UpGhTest, SignedInOnlyWhenAuthStatusSucceeds) {
  gh_.answer(gh_call("auth status").stdout_text("Logged in\n").only_once());
  EXPECT_TRUE(up_gh_authenticated());
  gh_.answer(gh_call("auth status").stderr_text("not logged in\n").exit(1));
  EXPECT_FALSE(up_gh_authenticated());
}

TEST_F(UpGhTest, AHangingGhIsStoppedAtTheLimit) {
  gh_.answer(gh_call("*").hangs());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(up_gh_authenticated(1));
  auto id = up_run_gh({"api", "repos/octo/app", "--jq", ".id"}, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "could not run gh");
  const std::string text = id.error().to_string();
  EXPECT_EQ(text, "could not run gh: gh did not finish within 1s");
}

TEST_F(UpGhTest, NoGhIsCouldNotRunGh) {
  ScopedEnv path("PATH", tmp_.path().string());
  auto id = up_run_gh({"api", "repos/octo/app", "--jq", ".id"});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "could not run gh");
  EXPECT_FALSE(up_gh_authenticated());
}

}  // namespace
}  // namespace qh::test
