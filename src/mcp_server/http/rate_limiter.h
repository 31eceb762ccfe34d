#pragma once
// The token buckets `mcp serve` keeps per client address, caller and tenant.
// Each bucket holds up to its kind's rate per minute and refills at that
// rate continuously, so a client may burst a minute's allowance and then go
// on at the steady rate. Time comes from the caller (the monotonic clock in
// the server, any instant in tests).

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qh {

enum class RateLimitKind : uint8_t { ClientRequests = 0, ClientAuthFailures = 1, Actor = 2, Tenant = 3, ActorToolWrites = 4 };

// Rates per minute of the five kinds from `--requests-per-minute` R and
// `--auth-failures-per-minute` F (0 counts as 1): 2R, F, R, 5R, R/4 (at
// least 1), the products capped at the 32-bit maximum.
std::array<uint32_t, 5> rate_limit_rates(uint32_t requests_per_minute, uint32_t auth_failures_per_minute);

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Beyond this many buckets, full ones are dropped.
  static constexpr size_t kSweepThreshold = 50000;

  explicit RateLimiter(std::array<uint32_t, 5> rates) : rates_(rates) {}

  // Nothing when the bucket holds a whole token (taken when `consume`),
  // otherwise the wait until it does, at least 1 ms. Every check refills.
  std::optional<std::chrono::nanoseconds> check(RateLimitKind kind, std::string_view key, bool consume,
                                                Clock::time_point now);

  size_t bucket_count() const;
  uint32_t rate(RateLimitKind kind) const { return rates_[static_cast<size_t>(kind)]; }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated;
  };
  double refilled(RateLimitKind kind, const Bucket& bucket, Clock::time_point now) const;
  void sweep(Clock::time_point now);

  const std::array<uint32_t, 5> rates_;
  mutable std::mutex mutex_;
  // Keyed by the kind's number as one byte, then the key text.
  std::unordered_map<std::string, Bucket> buckets_;
  // A map of draining buckets beyond the threshold is walked at most once a
  // second rather than on every check.
  std::optional<Clock::time_point> last_sweep_;
};

}  // namespace qh
