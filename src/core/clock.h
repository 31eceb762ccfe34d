#pragma once

#include <cstdint>
#include <string>

namespace qh {

// Wall-clock milliseconds since the Unix epoch, rounded down.
int64_t clock_now_ms();
// How much of the second an RFC 3339 time shows.
enum class SubSecond { Omit, MillisWhenNonZero };
// RFC 3339 UTC text ("2026-01-02T03:04:05Z", or "...05.123Z" when asked for
// and the milliseconds are not zero).
std::string rfc3339_utc_from_ms(int64_t ms, SubSecond sub_second = SubSecond::Omit);

}  // namespace qh
