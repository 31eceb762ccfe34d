#pragma once

#include <cstdint>
#include <string>

namespace qh {

// Wall-clock milliseconds since the Unix epoch, rounded down.
int64_t clock_now_ms();
// Wall-clock whole seconds since the Unix epoch; 0 before it.
uint64_t unix_now_secs();
// How much of the second an RFC 3339 time shows.
enum class SubSecond { Omit, MillisWhenNonZero };
// RFC 3339 UTC text ("2026-01-02T03:04:05Z", or "...05.123Z" when asked for
// and the milliseconds are not zero).
std::string rfc3339_utc_from_ms(int64_t ms, SubSecond sub_second = SubSecond::Omit);
// RFC 3339 UTC text with the offset written "+00:00" and as many fraction
// digits as the instant needs: none, 3, 6 or 9 ("2026-01-02T03:04:05.120+00:00").
// `nanos` is below 1e9.
std::string rfc3339_utc_offset(int64_t secs, uint32_t nanos);
// The current wall-clock time in that form.
std::string rfc3339_utc_offset_now();
// "%Y-%m-%d %H:%M" in UTC ("2026-03-05 14:07"); the bare number of seconds
// when no calendar date can show the instant.
std::string utc_minute_text(uint64_t unix_secs);

}  // namespace qh
