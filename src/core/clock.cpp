/*
 * Converts between Unix instants and calendar text in UTC. Readers of the clock give milliseconds,
 * whole seconds or a seconds-and-nanoseconds pair, each flooring so negative instants stay
 * ordered. The writers build RFC 3339 text from chrono calendar types, or compact and display
 * formats through gmtime_r and strftime. parse_rfc3339 reads fixed positions, validates the
 * calendar fields, and turns the date into days since 1970 with days_from_civil before applying
 * the offset.
 */
#include "core/clock.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <ctime>

namespace qh {

namespace {

// "YYYY-MM-DDTHH:MM:SS" of a whole second, floor-divided so that instants
// before 1970 land on the right day.
std::string utc_seconds_text(int64_t secs) {
  using namespace std::chrono;
  // Example: -1 s floors to day 1969-12-31 with 86399 s left, giving 23:59:59.
  const sys_seconds t{seconds{secs}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Shifts January and February to the end of the previous year, so the leap day falls last. Trace
  // 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080 is 719468, which
  // the final subtraction makes 0.
  y -= m <= 2;
  // Floors the division for negative years, so year -1 lands in era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// 2000 is leap, 1900 is not.
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1 to 12; parse_rfc3339 checks the month before calling this.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits from `pos`; false when the text is too short or any character
// is not a digit, leaving `out` untouched.
bool digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

int64_t clock_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

uint64_t unix_now_secs() {
  const int64_t ms = clock_now_ms();
  // Instants before 1970 give 0 instead of wrapping.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms / 1000);
}

std::string rfc3339_utc_from_ms(int64_t ms, SubSecond sub_second) {
  using namespace std::chrono;
  // Floor division so that instants before 1970 keep a positive millisecond part.
  const sys_time<milliseconds> t{milliseconds{ms}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  const auto millis = tod.subseconds().count();
  if (sub_second == SubSecond::MillisWhenNonZero && millis != 0) out += fmt::format(".{:03}", millis);
  out += 'Z';
  return out;
}

std::string format_time_ms(int64_t ms) {
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z.
  constexpr int64_t kFirstShownMs = -62167219200000;
  constexpr int64_t kLastShownMs = 253402300799999;
  // Outside the four-digit years the plain millisecond count is returned.
  if (ms < kFirstShownMs || ms > kLastShownMs) return std::to_string(ms);
  return rfc3339_utc_from_ms(ms);
}

std::string rfc3339_utc_offset(int64_t secs, uint32_t nanos) {
  std::string out = utc_seconds_text(secs);
  // Picks the shortest of 0, 3, 6 or 9 digits that shows `nanos` exactly. Examples: 120000000
  // gives ".120", 1000 gives ".000001", and 1500 gives ".000001500".
  if (nanos % 1000000000u == 0) {
  } else if (nanos % 1000000u == 0) {
    out += fmt::format(".{:03}", nanos / 1000000u);
  } else if (nanos % 1000u == 0) {
    out += fmt::format(".{:06}", nanos / 1000u);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

UnixInstant unix_instant_now() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  // Truncating division leaves a negative remainder before 1970; this moves it into the previous
  // second, so -1 ns becomes secs -1 and nanos 999999999.
  if (rest < 0) {
    rest += 1000000000;
    --secs;
  }
  return UnixInstant{secs, static_cast<uint32_t>(rest)};
}

std::string rfc3339_utc_offset_now() {
  const UnixInstant now = unix_instant_now();
  return rfc3339_utc_offset(now.secs, now.nanos);
}

std::string utc_compact_stamp(int64_t unix_secs) {
  const auto t = static_cast<time_t>(unix_secs);
  struct tm tm {};
  char buf[32] = "19700101T000000Z";
  // When gmtime_r fails the buffer keeps its 1970 text.
  if (::gmtime_r(&t, &tm) != nullptr) std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string utc_minute_text(uint64_t unix_secs) {
  // Values above INT64_MAX skip conversion and are shown as the number.
  if (unix_secs <= static_cast<uint64_t>(INT64_MAX)) {
    const auto t = static_cast<time_t>(unix_secs);
    struct tm tm {};
    if (::gmtime_r(&t, &tm) != nullptr) {
      char buf[64];
      if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm) > 0) return buf;
    }
  }
  return std::to_string(unix_secs);
}

std::string utc_date_text(int64_t unix_secs) {
  const auto t = static_cast<time_t>(unix_secs);
  struct tm tm {};
  if (::gmtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) == 0) return {};
  return buf;
}

std::optional<UnixInstant> parse_rfc3339(std::string_view s) {
  int64_t year, month, day, hour, minute, second;
  // The length check comes before any index past the year, so every fixed position up to 18 is in
  // range.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // Checking the month range first, in a short-circuit chain, keeps days_in_month inside its
  // table.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100'000'000;
    // Each digit adds less: the first counts 1e8 ns. From the tenth digit on the scale is 0, so
    // further digits are read but dropped; ".5" gives 500000000.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A time without a zone designator is rejected.
  if (pos >= s.size()) return std::nullopt;
  int64_t offset_secs = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int sign = s[pos] == '-' ? -1 : 1;
    int64_t oh, om;
    // digits has already proved pos+3 is within the text, and the size check proves pos+3 is not
    // its last index before s[pos+3] is read.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Example: "+01:00" gives 3600, which is subtracted to reach UTC.
    offset_secs = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (second == 60) second = 59;
  const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // "1970-01-01T01:00:00+01:00" gives days 0, 3600 - 3600, so secs 0.
  return UnixInstant{days * 86400 + hour * 3600 + minute * 60 + second - offset_secs, static_cast<uint32_t>(nanos)};
}

// The fraction is truncated toward zero, but `secs` is already floored. So {-1, 500000000} gives
// -500.
int64_t unix_instant_ms(const UnixInstant& t) { return t.secs * 1000 + static_cast<int64_t>(t.nanos / 1'000'000); }

}  // namespace qh
