// The repository id lookup of `maint enroll` against the stand-in gh: a
// number, "+42", nothing, an error, a hang, and no gh at all.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "maint_cli/enroll_command.h"
#include "support/gh_standin.h"
#include "support/gh_standin_fixture.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

using GhLookupTest = GhStandinTest;

TEST_F(GhLookupTest, ReadsTheIdGhPrints) {
  gh_.answer(gh_call("api repos/octo/app --jq .id").stdout_text("123456\n"));
  // Surrounding blanks and a leading plus are accepted, so "  +42 \n" reads as 42.
  gh_.answer(gh_call("api repos/octo/plus --jq .id").stdout_text("  +42 \n"));
  // The second argument is the limit in seconds, as the 1s in the hang test's message shows.
  EXPECT_EQ(*enroll_github_repository_id("octo/app", 60), 123456u);
  EXPECT_EQ(*enroll_github_repository_id("octo/plus", 60), 42u);
  const auto calls = gh_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The id is requested with gh api and a --jq filter, passed as four separate arguments.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"api", "repos/octo/app", "--jq", ".id"}));
}

TEST_F(GhLookupTest, AnswersThatAreNoId) {
  gh_.answer(gh_call("api repos/octo/empty --jq .id"));
  gh_.answer(gh_call("api repos/octo/text --jq .id").stdout_text("null\n"));
  gh_.answer(gh_call("api repos/octo/gone --jq .id").stderr_text("gh: Not Found (HTTP 404)\n").exit(1));
  // Empty or non-numeric output is reported with the integer parser's message after the raw text.
  // A non-zero exit instead reports gh's error output without its newline, followed by a hint.
  EXPECT_EQ(enroll_github_repository_id("octo/empty", 60).error().to_string(),
            "gh returned no repository id for octo/empty: : cannot parse integer from empty string");
  EXPECT_EQ(enroll_github_repository_id("octo/text", 60).error().to_string(),
            "gh returned no repository id for octo/text: null: invalid digit found in string");
  EXPECT_EQ(enroll_github_repository_id("octo/gone", 60).error().to_string(),
            "gh api repos/octo/gone failed: gh: Not Found (HTTP 404); check the name and run `gh auth status`");
}

TEST_F(GhLookupTest, AHangingGhIsStoppedAtTheLimit) {
  gh_.answer(gh_call("api repos/octo/app --jq .id").hangs());
  const auto start = std::chrono::steady_clock::now();
  // With a limit of 1 the hanging gh is cut off. The 30-second bound only keeps the test from
  // waiting out the hang.
  auto r = enroll_github_repository_id("octo/app", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "gh api repos/octo/app --jq .id: gh did not finish within 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(GhLookupTest, NoGhOnPath) {
  // PATH holds only an empty temporary directory, so gh cannot be found.
  ScopedEnv path("PATH", tmp_.path().string());
  auto r = enroll_github_repository_id("octo/app", 60);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "gh is not installed (https://cli.github.com); maint enroll looks up the repository id with it");
  // message() gives only the top text, and the chain keeps at least one more entry beneath it.
  EXPECT_GT(r.error().chain().size(), 1u);
}

}  // namespace
}  // namespace qh::test
