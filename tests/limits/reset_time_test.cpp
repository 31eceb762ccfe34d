/*
 * Tests limit_reset_time, which takes a line of agent output and the current instant and returns
 * the Unix second at which the limit resets, or nothing. A numeric stamp after a "|" is read as
 * seconds, or as milliseconds when it exceeds 10,000,000,000. A clock time after "reset" or
 * "resets" is resolved in the process's local zone to its next occurrence strictly after now. Each
 * test pins the zone with ScopedTimeZone because clock-time results depend on it. The last test
 * checks that the detector fills in the reset time from the line before redacting it.
 */
#include "limits/reset_time.h"

#include <gtest/gtest.h>

#include <string>

#include "limits/limit_detector.h"
#include "support/scoped_env.h"

namespace qh {
namespace {

using test::ScopedTimeZone;

// Instants in America/New_York.
constexpr uint64_t k1600 = 1736974800;          // 2025-01-15 16:00 EST
// These sit one hour and half an hour after k1600. The two "Next" constants are what 12am and 12pm
// resolve to when now is k1600.
constexpr uint64_t k1700 = 1736978400;          // 2025-01-15 17:00
constexpr uint64_t k1800 = 1736982000;          // 2025-01-15 18:00
constexpr uint64_t k1730 = 1736980200;          // 2025-01-15 17:30
constexpr uint64_t kNextMidnight = 1737003600;  // 2025-01-16 00:00
constexpr uint64_t kNextNoon = 1737046800;      // 2025-01-16 12:00
// These three serve as "now" for clock times the zone skips or shows twice.
constexpr uint64_t kBeforeGap = 1741500000;     // 2025-03-09 01:00 EST; 02:00 to 03:00 is skipped
constexpr uint64_t kAfterGap = 1741503600;      // 2025-03-09 03:00 EDT
constexpr uint64_t kBeforeFold = 1762057800;    // 2025-11-02 00:30 EDT; 01:00 to 02:00 comes twice

// A bare number after the text with no "|" is not a stamp. For the 13-digit case, 1767225600123
// milliseconds truncates to 1767225600 seconds. For 10000000001, integer division by 1000 gives
// 10000000.
TEST(LimitResetTime, UnixStamps) {
  ScopedTimeZone tz("America/New_York");
  struct ResetTimeCase {
    std::string text;
    std::optional<uint64_t> reset;
  };
  const ResetTimeCase cases[] = {
      {"Claude AI usage limit reached|1767225600", 1767225600},
      {"Claude AI usage limit reached | 1767225600 (local)", 1767225600},
      {"Claude AI usage limit reached|1767225600123", 1767225600},
      {"limit|10000000000", 10000000000},  // 11 digits but not above 10,000,000,000: seconds
      {"limit|10000000001", 10000000},
      {"Claude AI usage limit reached 1767225600", std::nullopt},
      {"limit|176722560", std::nullopt},         // 9 digits
      {"limit|17672256001234", std::nullopt},    // 14 digits: no word boundary after 13
      {"limit|1767225600 resets 5pm", 1767225600},  // the stamp comes first
  };
  // Every case uses k1600 as now; stamps depend on neither now nor the zone.
  for (const ResetTimeCase& c : cases) EXPECT_EQ(limit_reset_time(c.text, k1600), c.reset) << c.text;
}

TEST(LimitResetTime, ClockTimes) {
  ScopedTimeZone tz("America/New_York");
  struct ResetTimeCase {
    std::string text;
    uint64_t now;
    std::optional<uint64_t> reset;
  };
  // At k1800, 5pm has passed, so the result is the next day. At exactly k1700 the same instant is
  // not later than now, so it also rolls over, while one second earlier it stays today. 12am and
  // 0am both mean the coming midnight. Hour 24, minute 75 and 13am are rejected.
  const ResetTimeCase cases[] = {
      {"usage limit reached, resets 5pm", k1600, k1700},
      {"usage limit reached, resets 5pm", k1800, k1700 + 86400},
      {"usage limit reached, resets 5pm", k1700, k1700 + 86400},  // not later than now
      {"usage limit reached, resets 5pm", k1700 - 1, k1700},
      {"RESETS AT 5 PM", k1600, k1700},
      {"resets at 17:30", k1600, k1730},
      {"resets 5:30pm (America/New_York)", k1600, k1730},
      {"reset 17", k1600, k1700},
      {"resets 12am", k1600, kNextMidnight},
      {"resets 12pm", k1600, kNextNoon},
      {"resets 0am", k1600, kNextMidnight},
      {"resets 25", k1600, std::nullopt},
      {"resets 24:00", k1600, std::nullopt},
      {"resets 5:75pm", k1600, std::nullopt},
      {"resets 17:75", k1600, std::nullopt},
      // A twelve-hour clock has no hour 25.
      {"resets 25pm", k1600, std::nullopt},
      {"resets 13am", k1600, std::nullopt},
      // Dates are not clock times.
      {"resets 2025-07-01", k1600, std::nullopt},
      {"resets 7/1", k1600, std::nullopt},
      {"resets 10-11", k1600, std::nullopt},
      {"resets 123", k1600, std::nullopt},
      {"resets Oct 6, 1pm", k1600, std::nullopt},
      {"resetsat 5pm", k1600, std::nullopt},
      {"limit reached", k1600, std::nullopt},
      // Daylight saving: a time the clock skips or shows twice names none.
      {"resets 2:30am", kBeforeGap, std::nullopt},
      {"resets 2am", kBeforeGap, std::nullopt},
      {"resets 3am", kBeforeGap, kAfterGap},
      {"resets 1:30am", kBeforeFold, std::nullopt},
      {"resets 1am", kBeforeFold, std::nullopt},
  };
  for (const ResetTimeCase& c : cases) EXPECT_EQ(limit_reset_time(c.text, c.now), c.reset) << c.text << " at " << c.now;
}

// With UTC as the zone, k1600 is 21:00, so 22:00 is one hour later (k1700). 5pm UTC today is k1600
// - 4 h and has already passed, so the result moves a day ahead.
TEST(LimitResetTime, FollowsTheLocalZone) {
  ScopedTimeZone tz("UTC");
  // 2025-01-15 16:00 EST is 21:00 UTC.
  EXPECT_EQ(limit_reset_time("resets 22:00", k1600), k1700);
  EXPECT_EQ(limit_reset_time("resets 5pm", k1600), k1600 - 4 * 3600 + 86400);
}

// The reset time comes out even though the stored matched text has the token-like string replaced
// by [REDACTED] and the trailing line feed dropped.
TEST(LimitResetTime, DetectorTakesItFromTheUnredactedLine) {
  ScopedTimeZone tz("America/New_York");
  LimitDetector d(AgentKind::Claude);
  auto e = detect_usage_limit(d, "You've hit your session limit \xC2\xB7 resets 5pm, key sk-abcdefghijklmnop_1234\n", k1600);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->resets_at_unix, k1700);
  EXPECT_EQ(e->matched, "You've hit your session limit \xC2\xB7 resets 5pm, key [REDACTED]");
}

}  // namespace
}  // namespace qh
