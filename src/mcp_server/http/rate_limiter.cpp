/*
 * Token buckets per kind and key, held in one mutex-guarded map and refilled lazily from the
 * caller's instant instead of by a timer. check creates a full bucket on first sight, tops it up
 * through refilled, and then grants a token or returns the wait. Past the threshold, sweep first
 * drops buckets that are full again, since a fresh bucket would be identical.
 */
#include "mcp_server/http/rate_limiter.h"

#include <algorithm>
#include <limits>

namespace qh {

namespace {

uint32_t rate_limit_capped(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

std::array<uint32_t, 5> rate_limit_rates(uint32_t requests_per_minute, uint32_t auth_failures_per_minute) {
  // Widening r keeps 5 * r from wrapping before the cap; R = 3 gives R/4 = 0, which is raised to
  // 1.
  const uint64_t r = std::max<uint32_t>(requests_per_minute, 1);
  const uint32_t f = std::max<uint32_t>(auth_failures_per_minute, 1);
  return {rate_limit_capped(2 * r), f, static_cast<uint32_t>(r), rate_limit_capped(5 * r),
          static_cast<uint32_t>(std::max<uint64_t>(r / 4, 1))};
}

double RateLimiter::refilled(RateLimitKind kind, const Bucket& bucket, Clock::time_point now) const {
  const double rate = rates_[static_cast<size_t>(kind)];
  // A now at or before the last update adds nothing.
  const double seconds =
      now > bucket.updated ? std::chrono::duration<double>(now - bucket.updated).count() : 0.0;
  // For example, rate 60 with 10 tokens after 30 s gives 40.
  return std::min(bucket.tokens + rate * seconds / 60.0, rate);
}

void RateLimiter::sweep(Clock::time_point now) {
  if (last_sweep_ && now >= *last_sweep_ && now - *last_sweep_ < std::chrono::seconds(1)) return;
  last_sweep_ = now;
  std::erase_if(buckets_, [&](const auto& entry) {
    const auto kind = static_cast<RateLimitKind>(entry.first.front());
    return refilled(kind, entry.second, now) >= rates_[static_cast<size_t>(kind)];
  });
}

std::optional<std::chrono::nanoseconds> RateLimiter::check(RateLimitKind kind, std::string_view key, bool consume,
                                                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (buckets_.size() > kSweepThreshold) sweep(now);
  const double rate = rates_[static_cast<size_t>(kind)];
  std::string map_key(1, static_cast<char>(kind));
  map_key.append(key);
  // New keys start full.
  Bucket& bucket = buckets_.try_emplace(std::move(map_key), Bucket{rate, now}).first->second;
  bucket.tokens = refilled(kind, bucket, now);
  bucket.updated = now;
  if (bucket.tokens >= 1.0) {
    if (consume) bucket.tokens -= 1.0;
    return std::nullopt;
  }
  // Rate 60 refills one token a second, so a bucket holding 0.25 tokens waits 0.75 s.
  const double wait_seconds = std::max((1.0 - bucket.tokens) / (rate / 60.0), 0.001);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait_seconds));
}

size_t RateLimiter::bucket_count() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace qh
