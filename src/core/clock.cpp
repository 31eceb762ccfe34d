#include "core/clock.h"

#include <fmt/format.h>

#include <chrono>

namespace qh {

int64_t clock_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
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

}  // namespace qh
