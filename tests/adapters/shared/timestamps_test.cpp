/*
 * Checks how timestamps are read from text and from JSON values, and the JSON helpers that parse
 * agent command output and flat string maps and arrays. Times come out as a SessionTime of seconds
 * and nanoseconds, with anything before 1970 clamped to the epoch.
 */
#include "adapters/shared/timestamps.h"

#include <gtest/gtest.h>

#include "adapters/shared/agent_json.h"

namespace qh {
namespace {

TEST(Timestamps, TextRule) {
  const SessionTime t1700{1700000000, 0};
  EXPECT_EQ(parse_timestamp_text("1700000000"), t1700);
  // Thirteen digits read as milliseconds and land on the same second.
  EXPECT_EQ(parse_timestamp_text("1700000000000"), t1700);
  // 9999999999 still reads as seconds while 10000000000 reads as milliseconds, so the switch lies
  // between the two.
  EXPECT_EQ(parse_timestamp_text("9999999999"), (SessionTime{9999999999, 0}));
  EXPECT_EQ(parse_timestamp_text("10000000000"), (SessionTime{10000000, 0}));  // 1970-04-26T17:46:40Z
  EXPECT_EQ(parse_timestamp_text("-1"), session_time_epoch());
  // A leading plus is accepted.
  EXPECT_EQ(parse_timestamp_text("+5"), (SessionTime{5, 0}));
  EXPECT_EQ(parse_timestamp_text("2026-01-02T10:00:00+02:00"), parse_timestamp_text("2026-01-02T08:00:00Z"));
  // A space in place of T, a lowercase z and a fraction are all accepted, and .25 becomes
  // 250000000 nanoseconds.
  EXPECT_EQ(parse_timestamp_text("2023-11-14 22:13:20.25z"), (SessionTime{1700000000, 250000000}));
  EXPECT_EQ(parse_timestamp_text("1969-12-31T23:59:59Z"), session_time_epoch());
  // Rejected: empty text, a date without a time, an impossible date, a time without a zone, words,
  // decimals, and a number too large to hold.
  for (const char* bad : {"", "2026-01-02", "2026-02-30T00:00:00Z", "2026-01-02T10:00:00", "soon", "1.5",
                          "99999999999999999999"}) {
    EXPECT_FALSE(parse_timestamp_text(bad).has_value()) << bad;
  }
}

TEST(Timestamps, JsonValueRule) {
  auto t = [](const char* json) { return json_timestamp_value(AgentJson::parse(json)); };
  EXPECT_EQ(t("1700000000"), t("1700000000000"));
  // A quoted number follows the text rule.
  EXPECT_EQ(t("\"1700000000\""), (SessionTime{1700000000, 0}));
  EXPECT_EQ(t("-5"), session_time_epoch());
  // A fractional number, a number too large to hold, a boolean and null each give no time.
  EXPECT_FALSE(t("1700000000.5").has_value());
  EXPECT_FALSE(t("18446744073709551615").has_value());
  EXPECT_FALSE(t("true").has_value());
  EXPECT_FALSE(t("null").has_value());
}

TEST(AgentJson, OutputWithNoticesBeforeTheJson) {
  // Notice lines before the JSON are skipped.
  auto v = parse_json_output("Checking for updates...\nnotice: something\n[\n {\"id\": \"a\"}\n]\n");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_array());
  // Broken JSON after the notices fails, as does output with no JSON at all.
  EXPECT_FALSE(parse_json_output("notice\n{ not json\n").has_value());
  EXPECT_FALSE(parse_json_output("no json here").has_value());
}

TEST(AgentJson, StringMapsAndArrays) {
  auto map = parse_json_string_map(R"({"a": "1", "a": "2", "b": "3"})");
  ASSERT_TRUE(map.ok());
  // With duplicate keys the last value wins.
  EXPECT_EQ(map->at("a"), "2");
  // A non-string value or trailing text fails the whole map.
  EXPECT_FALSE(parse_json_string_map(R"({"a": 1})").ok());
  EXPECT_FALSE(parse_json_string_map(R"({"a": "1"} x)").ok());
  auto arr = parse_json_string_array(R"( ["x", "y"] )");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->size(), 2u);
  // An array must hold only strings, and an object is not taken as an array.
  EXPECT_FALSE(parse_json_string_array(R"(["x", 2])").ok());
  EXPECT_FALSE(parse_json_string_array(R"({"x": "y"})").ok());
}

}  // namespace
}  // namespace qh
