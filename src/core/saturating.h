#pragma once
// Signed 64-bit arithmetic that stops at the limits instead of wrapping, for
// times in milliseconds computed from values given from outside.

#include <cstdint>
#include <limits>

namespace qh {

inline constexpr int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// a + b for an unsigned b, stopping at the largest signed value.
inline constexpr int64_t saturating_add_unsigned(int64_t a, uint64_t b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (a >= 0 && b > static_cast<uint64_t>(kMax - a)) return kMax;
  if (a < 0 && b > static_cast<uint64_t>(kMax) + static_cast<uint64_t>(-(a + 1)) + 1) return kMax;
  return static_cast<int64_t>(static_cast<uint64_t>(a) + b);
}

inline constexpr int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

inline constexpr int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

}  // namespace qh
