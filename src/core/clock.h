#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qh {

inline constexpr int64_t kMinuteMs = 60'000;

// Wall-clock milliseconds since the Unix epoch, rounded down.
int64_t clock_now_ms();
// Wall-clock whole seconds since the Unix epoch; 0 before it.
uint64_t unix_now_secs();
// How much of the second an RFC 3339 time shows.
enum class SubSecond { Omit, MillisWhenNonZero };
// RFC 3339 UTC text ("2026-01-02T03:04:05Z", or "...05.123Z" when asked for
// and the milliseconds are not zero).
std::string rfc3339_utc_from_ms(int64_t ms, SubSecond sub_second = SubSecond::Omit);
// RFC 3339 in UTC with whole seconds ("2026-01-10T03:15:00Z") for the
// instants of the years 0 to 9999; the decimal millisecond count outside
// them.
std::string format_time_ms(int64_t ms);
// RFC 3339 UTC text with the offset written "+00:00" and as many fraction
// digits as the instant needs: none, 3, 6 or 9 ("2026-01-02T03:04:05.120+00:00").
// `nanos` is below 1e9.
std::string rfc3339_utc_offset(int64_t secs, uint32_t nanos);
// The current wall-clock time in that form.
std::string rfc3339_utc_offset_now();
// "%Y-%m-%d %H:%M" in UTC ("2026-03-05 14:07"); the bare number of seconds
// when no calendar date can show the instant.
std::string utc_minute_text(uint64_t unix_secs);
// "%Y-%m-%d" in UTC ("2026-03-05"); empty when no calendar date can show the
// instant.
std::string utc_date_text(int64_t unix_secs);

// An instant as whole seconds since the Unix epoch (rounded down, so
// negative before 1970) and the nanoseconds into that second.
struct UnixInstant {
  int64_t secs = 0;
  uint32_t nanos = 0;  // below 1e9
  bool operator==(const UnixInstant&) const = default;
};
// The current wall-clock time to the nanosecond.
UnixInstant unix_instant_now();
// "%Y%m%dT%H%M%SZ" in UTC ("20250102T030405Z"), for names of files stamped
// with their moment; "19700101T000000Z" when no calendar date can show it.
std::string utc_compact_stamp(int64_t unix_secs);

// The one RFC 3339 reader: a four-digit year, "T", "t" or a blank between
// date and time, an optional fraction of any length, and "Z", "z" or a
// numeric offset "+hh:mm"/"-hh:mm". A leap second reads as the last second
// of its minute. Nothing for any other text or an impossible date.
std::optional<UnixInstant> parse_rfc3339(std::string_view text);
// Milliseconds since the epoch; a fraction below the millisecond is dropped.
int64_t unix_instant_ms(const UnixInstant& t);

}  // namespace qh
