/*
 * Turns agents' raw timestamp values into SessionTime under one integer-or-RFC-3339 rule; negative
 * and overflowing integers give the epoch.
 */
#include "adapters/shared/timestamps.h"

#include <limits>

#include "core/clock.h"
#include "core/text.h"

namespace qh {

namespace {

constexpr int64_t kSecondsLimit = 9'999'999'999LL;

}  // namespace

SessionTime timestamp_from_integer(int64_t value) {
  if (value < 0) return session_time_epoch();
  int64_t ms = value;
  // 1700000000 is at most kSecondsLimit, so it is taken as seconds and becomes 1700000000000 ms;
  // 1700000000000 is above the limit and is already milliseconds.
  if (value <= kSecondsLimit) {
    if (value > std::numeric_limits<int64_t>::max() / 1000) return session_time_epoch();
    ms = value * 1000;
  }
  return session_time_from_unix_ms(ms);
}

std::optional<SessionTime> parse_timestamp_text(std::string_view text) {
  // A whole decimal integer is tried first, so "1700000000" is read as seconds rather than as a
  // date-time.
  if (auto v = parse_i64_decimal(text)) return timestamp_from_integer(*v);
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return session_time_from_instant(*t);
}

}  // namespace qh
