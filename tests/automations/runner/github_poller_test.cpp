// The watch check against the stand-in gh: its answers are printed as gh
// prints them (--include heads in CRLF) and the items run through the real
// jq with the check's own program.

#include "automations/runner/github_poller.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "automations/github_records.h"
#include "core/clock.h"
#include "support/gh_standin.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::gh_call;

constexpr int64_t kGithubPollerActivated = 1767225600000;  // 2026-01-01T00:00:00Z
const std::string kFirst = "/repos/Acme/Widget/issues?*";
const std::string kSecond = "/repositories/42/issues?*page=2*";

// A raw item of GitHub's issue list.
json raw_item(uint64_t number, const std::string& updated = "2026-01-03T00:00:00Z") {
  return json{{"number", number},
              {"title", "Issue " + std::to_string(number)},
              {"body", std::string(3000, 'x')},
              {"html_url", "https://github.com/Acme/Widget/issues/" + std::to_string(number)},
              {"user", {{"login", "mona"}, {"id", 1}}},
              {"author_association", "OWNER"},
              {"labels", json::array({json{{"name", "bug"}, {"color", "f00"}}})},
              {"created_at", "2026-01-02T00:00:00Z"},
              {"updated_at", updated},
              {"state", "open"}};
}

std::string next_link(int page) {
  return "<https://api.github.com/repositories/42/issues?state=all&page=" + std::to_string(page) +
         ">; rel=\"next\", <https://api.github.com/repositories/42/issues?state=all&page=9>; rel=\"last\"";
}

class GithubPollerTest : public ::testing::Test {
 protected:
  GithubWatch watch_{"origin", "Acme/Widget", GithubResource::Issue, GithubActivity::Updated, {}};
  PollState state_ = [] {
    PollState s;
    s.generation = "g1";
    s.activated_at = kGithubPollerActivated;
    s.cursor_at = kGithubPollerActivated;
    return s;
  }();

  Result<GithubFetchResult> check(std::chrono::milliseconds budget = kGithubCheckBudget) {
    return github_poll_fetch_issues(gh_, dir_.path(), watch_, state_, cancel_, budget);
  }
  std::vector<std::vector<std::string>> calls() const { return gh_standin_.calls(); }

  test::TempDir dir_;
  test::ScopedEnv home_{"HOME", dir_.path().string()};
  test::GhStandin gh_standin_{dir_.path()};
  fs::path gh_ = test::fixtures_dir() / "bin" / "gh";
  std::atomic<bool> cancel_{false};
};

TEST_F(GithubPollerTest, FirstEndpointEncodesTheQuery) {
  EXPECT_EQ(*github_poll_first_endpoint(watch_, kGithubPollerActivated + 500),
            "/repos/Acme/Widget/issues?state=all&sort=updated&direction=asc&per_page=100&since=2025-12-31T23%3A59%3A59Z");
  watch_.labels = {"bug", "needs triage"};
  EXPECT_EQ(*github_poll_first_endpoint(watch_, kGithubPollerActivated),
            "/repos/Acme/Widget/issues?state=all&sort=updated&direction=asc&per_page=100&since=2025-12-31T23%3A59%3A59Z"
            "&labels=bug%2Cneeds+triage");
  EXPECT_EQ(github_poll_first_endpoint(watch_, std::numeric_limits<int64_t>::min()).error().to_string(),
            "GitHub cursor is invalid");
  EXPECT_EQ(github_poll_first_endpoint(watch_, std::numeric_limits<int64_t>::max()).error().to_string(),
            "GitHub cursor is invalid");
}

TEST_F(GithubPollerTest, NextPageLinks) {
  const std::string outside = "GitHub pagination moved outside the reviewed repository";
  struct GithubPollerCase {
    std::string link;
    std::string endpoint;  // empty: no next page
    std::string error;     // not empty: refused
  };
  const std::vector<GithubPollerCase> cases = {
      {"", "", ""},
      {"<https://api.github.com/repos/acme/widget/issues?page=2>; rel=\"last\"", "", ""},
      {"<https://api.github.com/repos/acme/widget/issues?page=2>; rel=\"next\"", "/repos/acme/widget/issues?page=2",
       ""},
      {"<https://api.github.com/repos/acme/widget/issues?page=1>; rel=\"prev\",  <https://api.github.com/repositories/42/"
       "issues?page=3> ; rel=\"next\" ",
       "/repositories/42/issues?page=3", ""},
      {"<https://api.github.com/repositories/42/issues>; rel=\"next\"", "/repositories/42/issues?", ""},
      {"<https://api.github.com/repos/acme/other/issues?page=2>; rel=\"next\"", "", outside},
      {"<https://api.github.com/repositories/4x2/issues?page=2>; rel=\"next\"", "", outside},
      {"<https://api.github.com/repositories/42/pulls?page=2>; rel=\"next\"", "", outside},
      {"<https://evil.test/repos/acme/widget/issues?page=2>; rel=\"next\"", "", outside},
      {"<https://api.github.com:444/repos/acme/widget/issues?page=2>; rel=\"next\"", "", outside},
      {"<https://u@api.github.com/repos/acme/widget/issues?page=2>; rel=\"next\"", "", outside},
      {"<https://api.github.com/repos/acme/widget/issues?page=2#x>; rel=\"next\"", "", outside},
      {"<http://api.github.com/repos/acme/widget/issues?page=2>; rel=\"next\"", "", outside},
      {"<not a url>; rel=\"next\"", "", "GitHub pagination link is invalid"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> id;
    auto next = github_next_page_endpoint(c.link, watch_, id);
    if (!c.error.empty()) {
      ASSERT_FALSE(next.ok()) << c.link;
      EXPECT_TRUE(next.error().to_string().starts_with(c.error)) << c.link << ": " << next.error().to_string();
      continue;
    }
    ASSERT_TRUE(next.ok()) << c.link << ": " << next.error().to_string();
    EXPECT_EQ(next->value_or(""), c.endpoint) << c.link;
  }
  // A later page may not switch to another repository number.
  std::optional<std::string> id;
  ASSERT_TRUE(github_next_page_endpoint("<https://api.github.com/repositories/42/issues?page=2>; rel=\"next\"", watch_, id).ok());
  EXPECT_EQ(github_next_page_endpoint("<https://api.github.com/repositories/43/issues?page=3>; rel=\"next\"", watch_, id)
                .error()
                .to_string(),
            outside);
}

TEST_F(GithubPollerTest, OnePageGivesEventsValidatorAndHints) {
  gh_standin_.answer(gh_call("api " + kFirst)
                         .http(200, {{"ETag", "W/\"abc\""}, {"X-Poll-Interval", "120"}, {"X-RateLimit-Remaining", "40"}})
                         .jq_over(json::array({raw_item(1), raw_item(2, "2026-01-04T00:00:00Z")}).dump()));
  auto r = check();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->events.size(), 2u);
  EXPECT_EQ(r->events[0].body.size(), 2048u);  // cut by the jq program
  EXPECT_TRUE(r->events[0].body_truncated);
  EXPECT_EQ(r->events[0].labels, std::vector<std::string>{"bug"});
  EXPECT_EQ(r->cursor, 1767484800000);
  EXPECT_EQ(r->etag, "W/\"abc\"");
  EXPECT_EQ(r->etag_endpoint, *github_poll_first_endpoint(watch_, kGithubPollerActivated));
  EXPECT_EQ(r->min_interval_ms, 120'000);
  EXPECT_EQ(r->rate_limited_until, 0);
  const auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], github_poll_page_args(*r->etag_endpoint, std::nullopt));
  EXPECT_EQ(c[0].at(3), "github.com");
  EXPECT_EQ(c[0].at(12).size(), 238u);
}

TEST_F(GithubPollerTest, NotModifiedKeepsTheValidatorOnlyOnTheFirstPage) {
  state_.etag = "W/\"abc\"";
  state_.etag_endpoint = *github_poll_first_endpoint(watch_, kGithubPollerActivated);
  gh_standin_.answer(gh_call("api " + kFirst + "If-None-Match: W/\"abc\"").http(304, {{"ETag", "W/\"abc\""}}).exit(1));
  auto r = check();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->events.empty());
  EXPECT_EQ(r->cursor, kGithubPollerActivated);
  EXPECT_EQ(r->etag, state_.etag);
  EXPECT_EQ(r->etag_endpoint, state_.etag_endpoint);

  // A validator of another endpoint is not sent.
  state_.etag_endpoint = "/repos/Acme/Widget/issues?state=all";
  gh_standin_.answer(gh_call("api " + kFirst).http(200).jq_over("[]"));
  ASSERT_TRUE(check().ok());
  EXPECT_EQ(calls().back().size(), 13u);

  // 304 on a later page is an HTTP failure.
  test::TempDir other;
  test::ScopedEnv home("HOME", other.path().string());
  test::GhStandin gh(other.path());
  gh.answer(gh_call("api " + kFirst).http(200, {{"Link", next_link(2)}}).jq_over(json::array({raw_item(1)}).dump()));
  gh.answer(gh_call("api " + kSecond).http(304));
  auto failed = check();
  ASSERT_FALSE(failed.ok());
  const PollError* e = failed.error().payload<PollError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "GitHub returned HTTP 304. Check your account, repository access, and API limits before resuming.");
}

TEST_F(GithubPollerTest, TwoPagesByRepositoryNumber) {
  gh_standin_.answer(gh_call("api " + kFirst)
                         .http(200, {{"ETag", "\"p1\""}, {"Link", next_link(2)}})
                         .jq_over(json::array({raw_item(1)}).dump()));
  gh_standin_.answer(gh_call("api " + kSecond)
                         .http(200, {{"ETag", "\"p2\""}, {"X-Poll-Interval", "90"}})
                         .jq_over(json::array({raw_item(2, "2026-01-05T00:00:00Z")}).dump()));
  auto r = check();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->events.size(), 2u);
  EXPECT_EQ(r->events[1].number, 2u);
  EXPECT_EQ(r->cursor, 1767571200000);
  EXPECT_FALSE(r->etag.has_value());
  EXPECT_FALSE(r->etag_endpoint.has_value());
  EXPECT_EQ(r->min_interval_ms, 90'000);
  const auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].at(1), "/repositories/42/issues?state=all&page=2");
}

TEST_F(GithubPollerTest, PagingFailures) {
  struct GithubPollerCase {
    std::string name;
    std::vector<test::GhAnswer> answers;
    std::string error;
    size_t calls;
  };
  const std::string items = json::array({raw_item(1)}).dump();
  const std::vector<GithubPollerCase> cases = {
      {"more than ten pages",
       {gh_call("api *").http(200, {{"Link", next_link(2)}}).jq_over(items)},
       "GitHub has more than 1,000 changed items in this watch window. Narrow the labels or reset the watch; its "
       "cursor was not advanced",
       10},
      {"a next link to another repository",
       {gh_call("api *")
            .http(200, {{"Link", "<https://api.github.com/repos/acme/other/issues?page=2>; rel=\"next\""}})
            .jq_over(items)},
       "GitHub pagination moved outside the reviewed repository", 1},
      {"an item of another repository",
       {gh_call("api *").http(200).jq_over(
           json::array({[] {
             json i = raw_item(1);
             i["html_url"] = "https://github.com/acme/other/issues/1";
             return i;
           }()}).dump())},
       "GitHub item points outside the reviewed repository; check whether it was renamed", 1},
      {"no head", {gh_call("api *").jq_over(items)},
       "GitHub could not be reached. Check network access and gh auth status: GitHub returned no HTTP response headers",
       1},
      {"a 200 with a failing gh", {gh_call("api *").http(200).jq_over(items).exit(1)},
       "GitHub returned HTTP 200. Check your account, repository access, and API limits before resuming.", 1},
  };
  for (const auto& c : cases) {
    test::TempDir home_dir;
    test::ScopedEnv home("HOME", home_dir.path().string());
    test::GhStandin gh(home_dir.path());
    for (const auto& a : c.answers) gh.answer(a);
    auto r = check();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(gh.calls().size(), c.calls) << c.name;
  }
}

TEST_F(GithubPollerTest, RateLimitReachedWhilePaging) {
  const int64_t reset_secs = clock_now_ms() / 1000 + 1800;
  gh_standin_.answer(gh_call("api " + kFirst)
                         .http(200, {{"Link", next_link(2)},
                                     {"X-RateLimit-Remaining", "0"},
                                     {"X-RateLimit-Reset", std::to_string(reset_secs)}})
                         .jq_over(json::array({raw_item(1)}).dump()));
  auto r = check();
  ASSERT_FALSE(r.ok());
  const PollError* e = r.error().payload<PollError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "GitHub's primary rate limit was reached during pagination. The watch cursor was kept.");
  EXPECT_TRUE(e->rate_limited);
  EXPECT_FALSE(e->permanent);
  EXPECT_GT(e->retry_after_ms, 1'700'000);
  EXPECT_LE(e->retry_after_ms, 1'800'000);
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(GithubPollerTest, HttpFailureIsAPollError) {
  gh_standin_.answer(gh_call("api *").http(404, {{"X-GitHub-Request-Id", "1"}}).stdout_text("{\"message\":\"Not Found\"}").exit(1));
  auto r = check();
  ASSERT_FALSE(r.ok());
  const PollError* e = r.error().payload<PollError>();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->permanent);
  EXPECT_EQ(e->retry_after_ms, 60'000);
}

TEST_F(GithubPollerTest, CancelAndBudget) {
  cancel_ = true;
  EXPECT_EQ(check().error().to_string(), "GitHub check was cancelled");
  EXPECT_TRUE(calls().empty());
  cancel_ = false;
  gh_standin_.answer(gh_call("api *").hangs());
  EXPECT_EQ(check(300ms).error().to_string(), "GitHub check was cancelled or exceeded its time/output limit");

  state_.etag = std::string("bad\x01tag");
  state_.etag_endpoint = *github_poll_first_endpoint(watch_, kGithubPollerActivated);
  EXPECT_EQ(check().error().to_string(), "GitHub cache validator is invalid");
}

}  // namespace
}  // namespace qh
