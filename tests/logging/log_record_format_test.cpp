#include "logging/log_record_format.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qh {
namespace {

constexpr int64_t kAt = 1767323045678;  // 2026-01-02T03:04:05.678Z

TEST(LogRecordFormat, TextIsOneLine) {
  EXPECT_EQ(format_log_record(LogFormat::Text, LogLevel::Warn, kAt, "disk almost full"),
            "2026-01-02T03:04:05.678Z WARN disk almost full\n");
  EXPECT_EQ(format_log_record(LogFormat::Text, LogLevel::Error, kAt, "a\nb\rc"),
            "2026-01-02T03:04:05.678Z ERROR a\\nb\\rc\n");
}

TEST(LogRecordFormat, JsonIsOneCompactObjectPerLine) {
  const std::string rec = format_log_record(LogFormat::Json, LogLevel::Info, kAt, "x \"y\"\n\xFF");
  ASSERT_TRUE(rec.ends_with("\n"));
  EXPECT_EQ(rec.find('\n'), rec.size() - 1);
  EXPECT_EQ(rec.substr(0, rec.find("\"message\"")),
            "{\"timestamp\":\"2026-01-02T03:04:05.678Z\",\"level\":\"info\",");
  const auto j = nlohmann::json::parse(rec);
  EXPECT_EQ(j["message"], "x \"y\"\n\xEF\xBF\xBD");
}

TEST(LogRecordFormat, ThresholdAdmitsItsLevelAndMoreSevere) {
  EXPECT_TRUE(log_level_admits(LogLevel::Warn, LogLevel::Error));
  EXPECT_TRUE(log_level_admits(LogLevel::Warn, LogLevel::Warn));
  EXPECT_FALSE(log_level_admits(LogLevel::Warn, LogLevel::Info));
  EXPECT_TRUE(log_level_admits(LogLevel::Trace, LogLevel::Trace));
  EXPECT_FALSE(log_level_admits(LogLevel::Off, LogLevel::Error));
}

}  // namespace
}  // namespace qh
