// The token buckets of `mcp serve`, on instants the test chooses.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_server/http/rate_limiter.h"

namespace qh::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Kind = RateLimitKind;

const RateLimiter::Clock::time_point kT0{seconds(1000)};

TEST(HttpRateLimiter, RatesFromTheOptions) {
  struct Case {
    uint32_t r, f;
    std::array<uint32_t, 5> rates;
  };
  const std::vector<Case> cases = {
      {120, 10, {240, 10, 120, 600, 30}},
      {0, 0, {2, 1, 1, 5, 1}},
      {3, 10, {6, 10, 3, 15, 1}},
      {4294967295u, 7, {4294967295u, 7, 4294967295u, 4294967295u, 1073741823u}},
      {1000000000u, 1, {2000000000u, 1, 1000000000u, 4294967295u, 250000000u}},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_limit_rates(c.r, c.f), c.rates) << c.r;
}

TEST(HttpRateLimiter, BurstOfAMinuteThenTheSteadyRate) {
  RateLimiter limiter(rate_limit_rates(120, 10));
  for (int i = 0; i < 240; ++i) ASSERT_FALSE(limiter.check(Kind::ClientRequests, "192.0.2.1", true, kT0)) << i;
  const auto wait = limiter.check(Kind::ClientRequests, "192.0.2.1", true, kT0);
  ASSERT_TRUE(wait);
  // Four tokens a second: a whole one in 250 ms.
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(*wait).count(), 250);
  // Another address and another kind have buckets of their own.
  EXPECT_FALSE(limiter.check(Kind::ClientRequests, "192.0.2.2", true, kT0));
  EXPECT_FALSE(limiter.check(Kind::Actor, "192.0.2.1", true, kT0));
  EXPECT_TRUE(limiter.check(Kind::ClientRequests, "192.0.2.1", true, kT0 + milliseconds(249)));
  EXPECT_FALSE(limiter.check(Kind::ClientRequests, "192.0.2.1", true, kT0 + milliseconds(251)));
  // An instant earlier than the last update refills nothing.
  EXPECT_TRUE(limiter.check(Kind::ClientRequests, "192.0.2.1", true, kT0));
}

// However long a bucket stays idle, it refills to its burst and no more:
// ten minutes after one request it holds one minute's allowance, not the
// 2,639 tokens of an uncapped refill (for client requests).
TEST(HttpRateLimiter, AnIdleBucketRefillsToItsBurstAndNoMore) {
  RateLimiter limiter(rate_limit_rates(120, 10));
  const std::vector<std::pair<Kind, uint32_t>> bursts = {
      {Kind::ClientRequests, 240}, {Kind::ClientAuthFailures, 10}, {Kind::Actor, 120},
      {Kind::Tenant, 600},         {Kind::ActorToolWrites, 30},
  };
  for (const auto& [kind, burst] : bursts) {
    SCOPED_TRACE(static_cast<int>(kind));
    ASSERT_EQ(limiter.rate(kind), burst);
    ASSERT_FALSE(limiter.check(kind, "idle", true, kT0));
    const auto later = kT0 + std::chrono::minutes(10);
    for (uint32_t i = 0; i < burst; ++i) ASSERT_FALSE(limiter.check(kind, "idle", true, later)) << i;
    const auto wait = limiter.check(kind, "idle", true, later);
    ASSERT_TRUE(wait);
    // Empty again: a whole token is one refill interval away.
    const double wait_ms = std::chrono::duration<double, std::milli>(*wait).count();
    EXPECT_NEAR(wait_ms, 60000.0 / burst, 0.01);
  }
}

TEST(HttpRateLimiter, PreCheckTakesNothingAndRefusedCredentialsDo) {
  RateLimiter limiter(rate_limit_rates(120, 10));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(limiter.check(Kind::ClientAuthFailures, "a", false, kT0));
  for (int i = 0; i < 10; ++i) limiter.check(Kind::ClientAuthFailures, "a", true, kT0);
  const auto wait = limiter.check(Kind::ClientAuthFailures, "a", false, kT0 + seconds(1));
  ASSERT_TRUE(wait);
  EXPECT_GT(*wait, seconds(4));
  EXPECT_LE(*wait, seconds(6));
  // A consuming check past empty is still answered, never below zero.
  EXPECT_TRUE(limiter.check(Kind::ClientAuthFailures, "a", true, kT0 + seconds(1)));
  EXPECT_FALSE(limiter.check(Kind::ClientAuthFailures, "a", false, kT0 + seconds(6)));
}

TEST(HttpRateLimiter, WaitIsAtLeastAMillisecond) {
  RateLimiter limiter({4294967295u, 1, 1, 1, 1});
  for (int i = 0; i < 2; ++i) limiter.check(Kind::Tenant, "t", true, kT0);
  const auto wait = limiter.check(Kind::Tenant, "t", true, kT0);
  ASSERT_TRUE(wait);
  EXPECT_GE(*wait, seconds(59));
  RateLimiter one({1, 1, 1, 1, 1});
  one.check(Kind::ClientRequests, "c", true, kT0);
  const auto near_full = one.check(Kind::ClientRequests, "c", true, kT0 + seconds(60) - nanoseconds(1));
  ASSERT_TRUE(near_full);
  EXPECT_EQ(*near_full, milliseconds(1));
}

TEST(HttpRateLimiter, FullBucketsGoOnceTheMapIsLargeAndSweepsAreSpaced) {
  RateLimiter limiter(rate_limit_rates(120, 10));
  const size_t n = RateLimiter::kSweepThreshold + 1;
  // Draining buckets: each took a token.
  for (size_t i = 0; i < n; ++i) limiter.check(Kind::Actor, "k" + std::to_string(i), true, kT0);
  ASSERT_EQ(limiter.bucket_count(), n);
  // Still draining (two tokens a second come back): nothing goes.
  limiter.check(Kind::Actor, "new1", false, kT0 + milliseconds(100));
  EXPECT_EQ(limiter.bucket_count(), n + 1);
  // All full again, but within a second of the last sweep: none is walked.
  limiter.check(Kind::Actor, "new2", false, kT0 + milliseconds(1050));
  EXPECT_EQ(limiter.bucket_count(), n + 2);
  // A second after the last sweep the full ones go; the new bucket stays.
  limiter.check(Kind::Actor, "new3", true, kT0 + milliseconds(1100));
  EXPECT_EQ(limiter.bucket_count(), 1u);
}

}  // namespace
}  // namespace qh::test
