/*
 * Tests the RFC 3339 helpers: formatting milliseconds with `Z`, formatting seconds plus
 * nanoseconds with `+00:00`, parsing text into an instant, converting an instant to milliseconds,
 * and the current clock reading.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(Clock, Rfc3339Utc) {
  // `Omit` drops the milliseconds; `MillisWhenNonZero` adds three digits only when they are not
  // all zero. -1 ms shows that a negative instant falls back to the previous second, with .999.
  const std::tuple<int64_t, SubSecond, const char*> cases[] = {
      {0, SubSecond::Omit, "1970-01-01T00:00:00Z"},
      {1767323045000, SubSecond::MillisWhenNonZero, "2026-01-02T03:04:05Z"},
      {1767323045678, SubSecond::MillisWhenNonZero, "2026-01-02T03:04:05.678Z"},
      {1767323045678, SubSecond::Omit, "2026-01-02T03:04:05Z"},
      {1767323045007, SubSecond::MillisWhenNonZero, "2026-01-02T03:04:05.007Z"},
      {-1, SubSecond::MillisWhenNonZero, "1969-12-31T23:59:59.999Z"},
      {951782400000, SubSecond::Omit, "2000-02-29T00:00:00Z"},
  };
  for (const auto& [ms, millis, text] : cases) EXPECT_EQ(rfc3339_utc_from_ms(ms, millis), text) << ms;
}

TEST(Clock, Rfc3339WithOffsetShowsOnlyTheFractionDigitsNeeded) {
  // The fraction is cut to the shortest of three, six or nine digits that holds it: 120000000 →
  // .120, 120500000 → .120500, 7 → .000000007.
  const std::tuple<int64_t, uint32_t, const char*> cases[] = {
      {1767323045, 0, "2026-01-02T03:04:05+00:00"},
      {1767323045, 120000000, "2026-01-02T03:04:05.120+00:00"},
      {1767323045, 120500000, "2026-01-02T03:04:05.120500+00:00"},
      {1767323045, 7, "2026-01-02T03:04:05.000000007+00:00"},
      {-1, 999000000, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& [secs, nanos, text] : cases) EXPECT_EQ(rfc3339_utc_offset(secs, nanos), text) << secs;
  EXPECT_TRUE(rfc3339_utc_offset_now().ends_with("+00:00"));
}

TEST(Clock, Rfc3339Reading) {
  struct ClockCase {
    const char* text;
    UnixInstant at;
  };
  // The parser accepts a space or lowercase `t` and `z`, keeps only nine fraction digits
  // (…123456789123 → 123456789), applies numeric offsets, and accepts second 60.
  const ClockCase cases[] = {
      {"2023-11-14T22:13:20Z", {1700000000, 0}},
      {"2023-11-14 22:13:20.25z", {1700000000, 250000000}},
      {"2023-11-14t22:13:20.123456789123Z", {1700000000, 123456789}},
      {"2026-01-02T10:00:00+02:00", {1767340800, 0}},
      {"2026-01-01T23:30:00-01:30", {1767315600, 0}},
      {"2016-12-31T23:59:60Z", {1483228799, 0}},
      {"1969-12-31T23:59:59.5Z", {-1, 500000000}},
      {"2000-02-29T00:00:00Z", {951782400, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.at) << c.text;
  // Refused: no time, an impossible date, no offset, an empty fraction, hour 24, a one-digit
  // offset hour and trailing text.
  for (const char* bad : {"", "2026-01-02", "2026-02-30T00:00:00Z", "2026-01-02T10:00:00", "2026-01-02T10:00:00.Z",
                          "2026-01-02T24:00:00Z", "2026-01-02T10:00:00+2:00", "2026-01-02T10:00:00Z ", "soon"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
  // Nanoseconds are truncated to milliseconds: 999999999 → 999, and {-1, 500000000} gives -1000 +
  // 500 = -500.
  EXPECT_EQ(unix_instant_ms({1700000000, 999999999}), 1700000000999);
  EXPECT_EQ(unix_instant_ms({-1, 500000000}), -500);
}

// Only a lower bound, which would fail if the reading were in seconds rather than milliseconds.
TEST(Clock, NowIsAfter2024) { EXPECT_GT(clock_now_ms(), 1704067200000); }

}  // namespace
}  // namespace qh
