/*
 * Checks the two relative-age texts. format_age_ago compares two SessionTime values and gives
 * minutes, hours or days. update_check_age parses an RFC 3339 timestamp string, uses its own words
 * and cut-offs, and falls back to a fixed phrase for text it cannot read. In both, a moment after
 * now reads as the present.
 */
#include "diagnostics/age_text.h"

#include <gtest/gtest.h>

#include "core/clock.h"

namespace qh {
namespace {

constexpr int64_t kAgeTextNow = 1'800'000'000;

TEST(FormatAgeAgo, RoundsToTheNearestHourAndDay) {
  struct AgeTextCase {
    int64_t seconds_ago;
    const char* text;
  };
  // Minutes are cut down to whole minutes (3599 s gives 59m), while hours and days round half up.
  // 5400 s is 1.5 h and gives 2h, 129600 s is 1.5 d and gives 2d, and 86399 s stays in hours as
  // 24h.
  const AgeTextCase cases[] = {
      {0, "0m ago"},          {59, "0m ago"},         {60, "1m ago"},     {3599, "59m ago"},
      {3600, "1h ago"},       {5399, "1h ago"},       {5400, "2h ago"},   {86399, "24h ago"},
      {86400, "1d ago"},      {129599, "1d ago"},     {129600, "2d ago"}, {90 * 60, "2h ago"},
      {-1, "0m ago"},         {-100000, "0m ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_age_ago(SessionTime{kAgeTextNow - c.seconds_ago, 0}, SessionTime{kAgeTextNow, 0}), c.text) << c.seconds_ago;
  }
}

TEST(FormatAgeAgo, CountsOnlyWholeSeconds) {
  // 3599.9 seconds are 3599 whole ones: still minutes.
  EXPECT_EQ(format_age_ago(SessionTime{kAgeTextNow - 3600, 100}, SessionTime{kAgeTextNow, 0}), "59m ago");
  // With both sub-second parts equal the gap is exactly 3600 whole seconds, so the age reaches the
  // hour.
  EXPECT_EQ(format_age_ago(SessionTime{kAgeTextNow - 3600, 100}, SessionTime{kAgeTextNow, 100}), "1h ago");
  // A then that lies a fraction of a second after now still reads 0m ago.
  EXPECT_EQ(format_age_ago(SessionTime{kAgeTextNow, 5}, SessionTime{kAgeTextNow, 4}), "0m ago");
}

TEST(UpdateCheckAge, HasItsOwnWordsAndThresholds) {
  struct AgeTextCase {
    int64_t seconds_ago;
    const char* text;
  };
  // Unlike format_age_ago, minutes here are cut down (90 s gives 1 min), hours run up to 47, and
  // days start at 48 h (172800 s).
  const AgeTextCase cases[] = {
      {0, "just now"},           {59, "just now"},        {-3600, "just now"},         {60, "1 min ago"},
      {90, "1 min ago"},         {3599, "59 min ago"},    {3600, "1 h ago"},           {47 * 3600, "47 h ago"},
      {172799, "47 h ago"},      {48 * 3600, "2 days ago"}, {10 * 86400 + 5, "10 days ago"},
  };
  const SessionTime now{kAgeTextNow, 0};
  for (const auto& c : cases) {
    // The moment goes through rfc3339_utc_from_ms, so the seconds are first scaled to
    // milliseconds.
    const std::string checked_at = rfc3339_utc_from_ms((kAgeTextNow - c.seconds_ago) * 1000);
    EXPECT_EQ(update_check_age(checked_at, now), c.text) << c.seconds_ago << " " << checked_at;
  }
}

TEST(UpdateCheckAge, ReadsOffsetsAndRefusesWhatIsNoTime) {
  const SessionTime now{kAgeTextNow, 0};
  // kAgeTextNow is 2027-01-15T08:00:00Z; the same instant 90 seconds earlier, with an offset.
  EXPECT_EQ(update_check_age("2027-01-15T09:58:30+02:00", now), "1 min ago");
  // A date without a time, an out-of-range month and day, and plain words are all refused with the
  // same phrase.
  for (const char* bad : {"", "yesterday", "2027-01-15", "2027-13-40T00:00:00Z"}) {
    EXPECT_EQ(update_check_age(bad, now), "at an unknown time") << bad;
  }
}

}  // namespace
}  // namespace qh
