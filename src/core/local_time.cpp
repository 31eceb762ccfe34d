#include "core/local_time.h"

#include <time.h>

#include <fmt/format.h>

#include <limits>

namespace qh {

namespace {

LocalDateTime from_tm(const struct tm& tm) {
  return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// mktime with the given daylight-saving reading, kept only when the instant
// it returns reads back as exactly the wall-clock time asked for (mktime
// moves a time that does not exist instead of refusing it).
std::optional<int64_t> round_trip(const LocalDateTime& t, int isdst) {
  struct tm tm {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = isdst;
  const time_t instant = ::mktime(&tm);
  const auto back = local_date_time(static_cast<int64_t>(instant));
  if (!back || *back != t) return std::nullopt;
  return static_cast<int64_t>(instant);
}

}  // namespace

std::optional<LocalDateTime> local_date_time(int64_t unix_seconds) {
  if (unix_seconds < std::numeric_limits<time_t>::min() || unix_seconds > std::numeric_limits<time_t>::max()) {
    return std::nullopt;
  }
  // localtime_r need not look at TZ again; tzset makes it follow the
  // environment as it is now.
  ::tzset();
  const time_t instant = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (::localtime_r(&instant, &tm) == nullptr) return std::nullopt;
  return from_tm(tm);
}

std::optional<int64_t> local_date_time_to_unix(const LocalDateTime& t) {
  const auto standard = round_trip(t, 0);
  const auto summer = round_trip(t, 1);
  if (standard && summer) {
    if (*standard == *summer) return standard;
    return std::nullopt;  // the clock shows this time twice
  }
  return standard ? standard : summer;
}

std::string local_minute_text(uint64_t unix_secs) {
  if (unix_secs <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    if (auto t = local_date_time(static_cast<int64_t>(unix_secs))) {
      return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t->year, t->month, t->day, t->hour, t->minute);
    }
  }
  return std::to_string(unix_secs);
}

}  // namespace qh
