/*
 * Reads a reset time from a limit line. limit_reset_time first looks for a Unix stamp after a
 * vertical bar. Failing that, it looks for a clock time after "reset" or "resets" and turns it
 * into the next local instant at that hour and minute. Both patterns are compiled once on first
 * use.
 */
#include "limits/reset_time.h"

#include <re2/re2.h>

#include <limits>
#include <memory>

#include "base/never_destroyed.h"
#include "core/local_time.h"
#include "core/pattern_list.h"
#include "core/text.h"

namespace qh {

namespace {

// Values above this are read as milliseconds: 1767225600000 becomes 1767225600, while a ten-digit
// 1767225600 stays as it is.
constexpr uint64_t kMillisecondStampAbove = 10'000'000'000;
constexpr int64_t kDaySeconds = 86'400;

struct ResetPatterns {
  std::unique_ptr<RE2> unix_stamp;
  std::unique_ptr<RE2> clock;
};

const ResetPatterns& reset_patterns() {
  static const NeverDestroyed<ResetPatterns> patterns(ResetPatterns{
      compile_fixed_pattern(R"(\|\s*(\d{10,13})\b)"),
      compile_fixed_pattern(R"((?i)resets?\s+(?:at\s+)?(\d{1,2})(?::(\d{2}))?\s*(am|pm)?)"),
  });
  return *patterns;
}

std::string_view view(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// The \b after at most 13 digits means a run of 14 or more digits does not match at that place.
std::optional<uint64_t> unix_stamp(std::string_view text) {
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *reset_patterns().unix_stamp, &digits)) {
    return std::nullopt;
  }
  const auto value = parse_u64_decimal(view(digits));
  if (!value) return std::nullopt;
  return *value > kMillisecondStampAbove ? *value / 1000 : *value;
}

// Moves one field of a local time and insists that the result is one
// instant of the local clock.
template <typename Set>
bool step(LocalDateTime& t, Set set) {
  set(t);
  // The step fails when the changed local time names no single instant, such as a time the clock
  // skips or shows twice.
  return local_date_time_to_unix(t).has_value();
}

std::optional<uint64_t> next_local_clock_time(int hour, int minute, uint64_t now_unix) {
  // Keeps now plus a whole day inside int64, so adding kDaySeconds below cannot overflow.
  if (now_unix > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - kDaySeconds)) return std::nullopt;
  const auto now = static_cast<int64_t>(now_unix);
  auto local = local_date_time(now);
  if (!local) return std::nullopt;
  // The fields change one at a time and each stage is checked. From 14:45:30 to 5pm, the stages
  // are 17:45:30, then 17:00:30, then 17:00:00.
  if (!step(*local, [&](LocalDateTime& t) { t.hour = hour; })) return std::nullopt;
  if (!step(*local, [&](LocalDateTime& t) { t.minute = minute; })) return std::nullopt;
  if (!step(*local, [&](LocalDateTime& t) { t.second = 0; })) return std::nullopt;
  int64_t instant = *local_date_time_to_unix(*local);
  // A time not after now moves a day ahead. At 18:00, "resets 5pm" gives today's 17:00, which has
  // passed, so the result is 17:00 tomorrow.
  if (instant <= now) instant += kDaySeconds;
  return instant < 0 ? 0 : static_cast<uint64_t>(instant);
}

std::optional<uint64_t> clock_time(std::string_view text, uint64_t now_unix) {
  re2::StringPiece hour_text, minute_text, meridiem;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *reset_patterns().clock, &hour_text,
                         &minute_text, &meridiem)) {
    return std::nullopt;
  }
  // "resets 2025-07-01" or "resets 7/1": the digits begin a date, not a time.
  const size_t after_hour = static_cast<size_t>(hour_text.data() - text.data()) + hour_text.size();
  // This rejects "resets 7/1" and "resets 2025-07-01", where the captured hour is followed by a
  // digit, "-" or "/".
  if (after_hour < text.size()) {
    const char next = text[after_hour];
    if ((next >= '0' && next <= '9') || next == '-' || next == '/') return std::nullopt;
  }
  // The regex captured one or two digits, so the parse cannot fail.
  int hour = static_cast<int>(*parse_u64_decimal(view(hour_text)));
  const int minute = minute_text.empty() ? 0 : static_cast<int>(*parse_u64_decimal(view(minute_text)));
  if (!meridiem.empty()) {
    // A twelve-hour clock stops at 12: "25pm" names no time.
    if (hour > 12) return std::nullopt;
    // 12am becomes 0, 12pm stays 12, and 5pm becomes 17.
    hour = hour % 12 + (ascii_lower(view(meridiem)) == "pm" ? 12 : 0);
  }
  // Without am or pm, "resets 25" reaches this check and is rejected here.
  if (hour > 23 || minute > 59) return std::nullopt;
  return next_local_clock_time(hour, minute, now_unix);
}

}  // namespace

std::optional<uint64_t> limit_reset_time(std::string_view text, uint64_t now_unix) {
  if (auto stamp = unix_stamp(text)) return stamp;
  return clock_time(text, now_unix);
}

}  // namespace qh
