/*
 * Checks three things: parsing gh api output (HTTP heads, a blank line, then a body) into a
 * status, headers and body; turning a failed response into a PollError with a wait, a rate-limit
 * flag and a permanent flag; and folding rate headers into GithubRateHints. kGithubResponseNow is
 * a fixed time in milliseconds. Reset headers are epoch seconds, so the cases build them as
 * now/1000 plus an offset. answer builds a response that has only a status and headers.
 */
#include "automations/runner/github_response.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

// A fixed clock makes every wait derived from a reset time exact.
constexpr int64_t kGithubResponseNow = 1'800'000'000'000;

struct ReadCase {
  std::string name;
  std::string output;
  // A status of 0 marks a case that must fail with exactly `error`.
  int status = 0;            // 0: refused with `error`
  std::string body;
  std::string error;
};

TEST(GithubResponse, ReadsTheLastHeadInEitherLineEnding) {
  // The status line may end in a bare line feed even when the headers use CRLF. After a redirect,
  // only the last head counts. A 304 may have an empty body, and "+404" reads as 404. Text with no
  // head or no blank line has no headers. A first line without HTTP/ is invalid. A non-numeric
  // status or one above 65535 is quoted in its error, and a status line of one word has no status.
  // A body byte that is not UTF-8 is refused.
  const std::vector<ReadCase> cases = {
      {"gh's own form", "HTTP/2.0 200 OK\nEtag: \"a\"\r\nX-Poll-Interval: 60\r\n\r\n[1]", 200, "[1]", ""},
      {"line feeds only", "HTTP/1.1 200 OK\nEtag: \"a\"\n\n[]", 200, "[]", ""},
      {"a redirect's two heads",
       "HTTP/1.1 301 Moved\nLocation: x\r\n\r\nHTTP/2.0 200 OK\nEtag: \"b\"\r\n\r\n[2]", 200, "[2]", ""},
      {"an empty body", "HTTP/2.0 304 Not Modified\nEtag: \"a\"\r\n\r\n", 304, "", ""},
      {"a plus sign", "HTTP/2.0 +404 Not Found\r\n\r\n{}", 404, "{}", ""},
      {"no head at all", "[1,2,3]", 0, "", "GitHub returned no HTTP response headers"},
      {"no blank line", "HTTP/2.0 200 OK\nEtag: x\r\n", 0, "", "GitHub returned no HTTP response headers"},
      {"not an HTTP head", "Status: 200\n\n[]", 0, "", "GitHub response headers are invalid"},
      {"a bad status word", "HTTP/2.0 OK\n\n[]", 0, "", "invalid HTTP status \"OK\""},
      {"a status beyond 65535", "HTTP/2.0 70000 Big\n\n[]", 0, "", "invalid HTTP status \"70000\""},
      {"a status line of one word", "HTTP/2.0\n\n[]", 0, "", "GitHub status is unavailable"},
      {"not UTF-8", "HTTP/2.0 200 OK\n\n[\"\xff\"]", 0, "", "GitHub output was not UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = github_read_response(c.output);
    if (c.status == 0) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->status, c.status) << c.name;
      EXPECT_EQ(r->body, c.body) << c.name;
    }
  }
}

TEST(GithubResponse, HeaderNamesFoldAndTheLastRepeatWins) {
  // "ETag" and "etag" fold to one name, and the later value wins. The value is trimmed of
  // surrounding spaces, and only the first colon splits, so "a:b" stays whole.
  auto r = github_read_response("HTTP/2.0 200 OK\nETag:  \"first\" \r\nX-Note: a:b\r\netag: \"second\"\r\n\r\n[]");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->header("etag"), "\"second\"");
  EXPECT_EQ(r->header("x-note"), "a:b");
  EXPECT_FALSE(r->header("link").has_value());
}

GithubResponse answer(int status, std::vector<std::pair<std::string, std::string>> headers) {
  GithubResponse r;
  // The status field is uint16_t, which fits the 65535 ceiling enforced when parsing.
  r.status = static_cast<uint16_t>(status);
  r.headers = std::move(headers);
  return r;
}

TEST(GithubResponse, FailuresCarryTheirWaitAndKind) {
  struct GithubResponseCase {
    std::string name;
    GithubResponse response;
    int64_t retry_after_ms;
    bool rate_limited;
    bool permanent;
  };
  // Worked waits: a reset of now/1000+600 gives 600,000 ms. A reset long past, at epoch second 5,
  // falls to the 60,000 ms floor. A retry-after of 5 s is raised to 60,000, one of 120 s gives
  // 120,000, and a non-number gives 60,000. A 429 is rate-limited without headers. 401, 404 and
  // 422 are permanent. A 500 is neither, and a nonzero remaining count does not make it
  // rate-limited.
  const std::vector<GithubResponseCase> cases = {
      {"403 with the limit spent, reset in ten minutes",
       answer(403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(kGithubResponseNow / 1000 + 600)}}),
       600'000, true, false},
      {"the limit spent with a reset long past", answer(403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "5"}}),
       60'000, true, false},
      {"retry-after of 5 s still waits a minute", answer(503, {{"retry-after", "5"}}), 60'000, true, false},
      {"retry-after of two minutes", answer(503, {{"retry-after", "120"}}), 120'000, true, false},
      {"retry-after that is no number", answer(503, {{"retry-after", "soon"}}), 60'000, true, false},
      {"429", answer(429, {}), 60'000, true, false},
      {"401", answer(401, {}), 60'000, false, true},
      {"404", answer(404, {}), 60'000, false, true},
      {"422", answer(422, {}), 60'000, false, true},
      {"500", answer(500, {{"x-ratelimit-remaining", "12"}}), 60'000, false, false},
  };
  for (const auto& c : cases) {
    const PollError e = github_status_error(c.response, kGithubResponseNow);
    EXPECT_EQ(e.retry_after_ms, c.retry_after_ms) << c.name;
    EXPECT_EQ(e.rate_limited, c.rate_limited) << c.name;
    EXPECT_EQ(e.permanent, c.permanent) << c.name;
  }
  EXPECT_EQ(github_status_error(answer(404, {}), kGithubResponseNow).message,
            "GitHub returned HTTP 404. Check your account, repository access, and API limits before resuming.");
}

TEST(GithubResponse, RateHintsKeepTheLargest) {
  GithubRateHints hints;
  // An interval of 90 s sets the minimum to 90,000 ms.
  github_note_rate_headers(answer(200, {{"x-poll-interval", "90"}}), kGithubResponseNow, hints);
  // A negative interval does not lower the stored minimum.
  github_note_rate_headers(answer(200, {{"x-poll-interval", "-5"}}), kGithubResponseNow, hints);
  // This many seconds times 1000 exceeds int64, so the minimum must clamp to the maximum. A
  // remaining count of 1 sets no limit.
  github_note_rate_headers(answer(200, {{"x-poll-interval", "9223372036854775807"}, {"x-ratelimit-remaining", "1"}}),
                           kGithubResponseNow, hints);
  EXPECT_EQ(hints.min_interval_ms, std::numeric_limits<int64_t>::max());  // saturated, not wrapped
  EXPECT_EQ(hints.rate_limited_until, 0);
  // A spent limit with no reset header waits the 60,000 ms default from now.
  github_note_rate_headers(answer(200, {{"x-ratelimit-remaining", "0"}}), kGithubResponseNow, hints);
  EXPECT_EQ(hints.rate_limited_until, kGithubResponseNow + 60'000);
  // A reset one hour ahead gives now + 3,600,000, which replaces the earlier, sooner limit.
  github_note_rate_headers(
      answer(200, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(kGithubResponseNow / 1000 + 3600)}}), kGithubResponseNow,
      hints);
  EXPECT_EQ(hints.rate_limited_until, kGithubResponseNow + 3'600'000);
}

}  // namespace
}  // namespace qh
