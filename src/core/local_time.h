#pragma once
// Wall-clock time in the system time zone (TZ, else /etc/localtime), on the C
// library's localtime_r and mktime.

#include <cstdint>
#include <optional>
#include <string>

namespace qh {

// A date and time of day as a clock on the wall shows it.
struct LocalDateTime {
  int year = 1970;
  int month = 1;   // 1 to 12
  int day = 1;     // 1 to 31
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
  int second = 0;  // 0 to 60

  bool operator==(const LocalDateTime&) const = default;
};

// The local wall-clock reading at a Unix instant; nothing when the C library
// cannot convert it.
std::optional<LocalDateTime> local_date_time(int64_t unix_seconds);

// The one Unix instant at which the local clock shows `t`. Nothing when no
// instant shows it (a time that a daylight-saving change skips, or fields
// out of range) or when two do (a time that the change back repeats).
std::optional<int64_t> local_date_time_to_unix(const LocalDateTime& t);

// "%Y-%m-%d %H:%M" on the local clock ("2026-05-04 17:30"); the bare number
// of seconds when no calendar date can show the instant.
std::string local_minute_text(uint64_t unix_secs);

}  // namespace qh
