/*
 * Turns the time between two SessionTime values into short age text. Elapsed time is counted in
 * whole seconds, borrowing a second when now's nanosecond part is smaller; format_age_ago rounds
 * hours and days to the nearest, while update_check_age rounds down.
 */
#include "diagnostics/age_text.h"

#include <chrono>

#include <fmt/format.h>

#include "adapters/session_ref.h"
#include "core/clock.h"

namespace qh {

namespace {

// Whole seconds from `t` to `now`, rounded down; negative when `t` is later.
int64_t whole_seconds_between(const SessionTime& t, const SessionTime& now) {
  int64_t secs = now.secs - t.secs;
  // Example: t at 10.9 s and now at 12.1 s give 2 - 1 = 1 whole second.
  if (now.nanos < t.nanos) secs -= 1;
  return secs;
}

}  // namespace

std::string format_age_ago(const SessionTime& t, const SessionTime& now) {
  int64_t elapsed = whole_seconds_between(t, now);
  if (elapsed < 0) elapsed = 0;
  const int64_t minutes = elapsed / 60;
  if (elapsed < 3600) return fmt::format("{}m ago", minutes);
  // Adding 30 minutes rounds to the nearest hour: 89 minutes gives 119 / 60 = 1h, 90 minutes gives
  // 2h.
  if (elapsed < 86400) return fmt::format("{}h ago", (minutes + 30) / 60);
  // 720 minutes is half a day: 2159 minutes gives 2879 / 1440 = 1d, 2160 gives 2d.
  return fmt::format("{}d ago", (minutes + 720) / 1440);
}

std::string format_age_ago(const SessionTime& t) { return format_age_ago(t, session_time_now()); }

std::string update_check_age(std::string_view checked_at, const SessionTime& now) {
  const auto t = parse_rfc3339(checked_at);
  if (!t) return "at an unknown time";
  const int64_t s = whole_seconds_between(session_time_from_instant(*t), now);
  // A future time gives a negative count and also lands here.
  if (s <= 59) return "just now";
  const int64_t m = s / 60;
  if (s < 3600) return fmt::format("{} min ago", m);
  // Hours are shown up to two days, so 47 hours reads "47 h ago".
  if (s < 172800) return fmt::format("{} h ago", m / 60);
  return fmt::format("{} days ago", m / 1440);
}

}  // namespace qh
