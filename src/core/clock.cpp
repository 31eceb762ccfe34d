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
  const sys_seconds t{seconds{secs}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}

}  // namespace

int64_t clock_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

uint64_t unix_now_secs() {
  const int64_t ms = clock_now_ms();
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

std::string rfc3339_utc_offset(int64_t secs, uint32_t nanos) {
  std::string out = utc_seconds_text(secs);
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

std::string rfc3339_utc_offset_now() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --secs;
  }
  return rfc3339_utc_offset(secs, static_cast<uint32_t>(rest));
}

std::string utc_minute_text(uint64_t unix_secs) {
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

}  // namespace qh
