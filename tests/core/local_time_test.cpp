/*
 * Checks conversion between Unix seconds and the wall clock of the process's current time zone,
 * which each test sets with ScopedTimeZone for its own scope. Turning a wall clock back into
 * seconds must give a value only when exactly one instant matches it. Skipped hours, repeated
 * hours and fields out of range all give std::nullopt.
 */
#include "core/local_time.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace qh {
namespace {

using test::ScopedTimeZone;

// Both instants are in New York, so the offset used must depend on the date: five hours in January
// and four in July.
TEST(LocalTime, ReadsTheWallClockOfTheZone) {
  ScopedTimeZone tz("America/New_York");
  // 2025-01-15T21:00:45Z is 16:00:45 standard time.
  EXPECT_EQ(local_date_time(1736974845), (LocalDateTime{2025, 1, 15, 16, 0, 45}));
  // 2025-07-01T16:00:00Z is 12:00 daylight time.
  EXPECT_EQ(local_date_time(1751385600), (LocalDateTime{2025, 7, 1, 12, 0, 0}));
}

// On 9 March, 01:59:59 and 03:00:00 map to instants only one second apart, so no instant exists
// for 02:30. On 2 November, 01:30 happens twice, so it gets no answer rather than a guess. Invalid
// fields such as hour 25 or 30 February are refused, not carried into the next day.
TEST(LocalTime, WallClockToInstantOnlyWhenExactlyOne) {
  ScopedTimeZone tz("America/New_York");
  struct LocalTimeCase {
    const char* name;
    LocalDateTime t;
    std::optional<int64_t> unix;
  };
  const LocalTimeCase cases[] = {
      {"winter", {2025, 1, 15, 17, 0, 0}, 1736978400},
      {"summer", {2025, 7, 1, 12, 0, 0}, 1751385600},
      {"just before the gap", {2025, 3, 9, 1, 59, 59}, 1741503599},
      {"inside the skipped hour", {2025, 3, 9, 2, 30, 0}, std::nullopt},
      {"just after the gap", {2025, 3, 9, 3, 0, 0}, 1741503600},
      {"inside the repeated hour", {2025, 11, 2, 1, 30, 0}, std::nullopt},
      {"after the repeated hour", {2025, 11, 2, 2, 0, 0}, 1762066800},
      {"hour out of range", {2025, 1, 15, 25, 0, 0}, std::nullopt},
      {"day out of range", {2025, 2, 30, 12, 0, 0}, std::nullopt},
  };
  // Each case is labelled with its name so a failure points at the case that broke.
  for (const LocalTimeCase& c : cases) EXPECT_EQ(local_date_time_to_unix(c.t), c.unix) << c.name;
}

// The conversion must read whichever zone is set at the time of the call, not one fixed earlier.
TEST(LocalTime, FollowsTheZoneWhenItChanges) {
  {
    ScopedTimeZone tz("UTC");
    EXPECT_EQ(local_date_time(0), (LocalDateTime{1970, 1, 1, 0, 0, 0}));
    // 02:30 on 9 March has no instant in New York, but in UTC it is an ordinary time with one
    // instant.
    EXPECT_EQ(local_date_time_to_unix({2025, 3, 9, 2, 30, 0}), 1741487400);
  }
  // The UTC scope has ended, so only this zone is set, five and a half hours ahead of UTC at the
  // epoch.
  ScopedTimeZone tz("Asia/Kolkata");
  EXPECT_EQ(local_date_time(0), (LocalDateTime{1970, 1, 1, 5, 30, 0}));
}

}  // namespace
}  // namespace qh
