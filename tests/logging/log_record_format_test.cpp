#include "logging/log_record_format.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/control_bytes.h"

namespace qh {
namespace {

constexpr int64_t kAt = 1767323045678;  // 2026-01-02T03:04:05.678Z

TEST(LogRecordFormat, TextIsOneLine) {
  EXPECT_EQ(format_log_record(LogFormat::Text, LogLevel::Warn, kAt, "disk almost full"),
            "2026-01-02T03:04:05.678Z WARN disk almost full\n");
  EXPECT_EQ(format_log_record(LogFormat::Text, LogLevel::Error, kAt, "a\nb\rc"),
            "2026-01-02T03:04:05.678Z ERROR a\\u{a}b\\u{d}c\n");
}

TEST(LogRecordFormat, JsonIsOneCompactObjectPerLine) {
  // The quotes are left to JSON escaping and parse back unchanged, while the invalid trailing byte
  // comes back as the replacement character.
  const std::string rec = format_log_record(LogFormat::Json, LogLevel::Info, kAt, "x \"y\"\n\xFF");
  ASSERT_TRUE(rec.ends_with("\n"));
  EXPECT_EQ(rec.find('\n'), rec.size() - 1);
  // The prefix pins both the key order and the compact output with no spaces.
  EXPECT_EQ(rec.substr(0, rec.find("\"message\"")),
            "{\"timestamp\":\"2026-01-02T03:04:05.678Z\",\"level\":\"info\",");
  const auto j = nlohmann::json::parse(rec);
  EXPECT_EQ(j["message"], "x \"y\"\\u{a}\xEF\xBF\xBD");
}

// Words a helper program prints reach the log in both formats with every
// control character shown by the one rule: one line, nothing that moves a
// terminal, the readable words as they were.
TEST(LogRecordFormat, EveryControlCharacterIsEscapedInBothFormats) {
  struct Case {
    const char* name;
    std::string message;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"ordinary words in UTF-8",
       "na\xC3\xAFve caf\xC3\xA9 \xE2\x80\x94 \xE6\x9D\xB1\xE4\xBA\xAC \xE2\x80\xA6 \"q\" \\",
       "na\xC3\xAFve caf\xC3\xA9 \xE2\x80\x94 \xE6\x9D\xB1\xE4\xBA\xAC \xE2\x80\xA6 \"q\" \\"},
      {"colour sequence", "fatal: \x1b[31mred\x1b[0m done", "fatal: \\u{1b}[31mred\\u{1b}[0m done"},
      {"title set by OSC ending in BEL", "\x1b]0;owned\x07 after", "\\u{1b}]0;owned\\u{7} after"},
      {"NUL", std::string("before\0after", 12), "before\\u{0}after"},
      {"backspace over words", "secret\b\b\b\b\b\bpublic", "secret\\u{8}\\u{8}\\u{8}\\u{8}\\u{8}\\u{8}public"},
      {"line breaks forging a record", "one\r\n2026-01-02T03:04:05.678Z ERROR forged\rthree\n",
       "one\\u{d}\\u{a}2026-01-02T03:04:05.678Z ERROR forged\\u{d}three\\u{a}"},
      {"tab, vertical tab, DEL", "a\tb\vc\x7f", "a\\u{9}b\\u{b}c\\u{7f}"},
      {"one-byte CSI is invalid UTF-8", "x\x9b" "2J y", "x\xEF\xBF\xBD" "2J y"},
      {"CSI as UTF-8", "x\xC2\x9b" "2J y", "x\\u{9b}2J y"},
      {"next line and other C1 as UTF-8", "a\xC2\x85" "b\xC2\x80" "c\xC2\x9f", "a\\u{85}b\\u{80}c\\u{9f}"},
      {"bidirectional override", "file\xE2\x80\xAEtxt.exe", "file\\u{202e}txt.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = format_log_record(LogFormat::Text, LogLevel::Debug, kAt, c.message);
    EXPECT_EQ(text, "2026-01-02T03:04:05.678Z DEBUG " + c.shown + "\n");
    EXPECT_EQ(test::stray_control_bytes(text), "") << text;

    const std::string json = format_log_record(LogFormat::Json, LogLevel::Debug, kAt, c.message);
    ASSERT_TRUE(json.ends_with("\n"));
    EXPECT_EQ(json.find('\n'), json.size() - 1) << json;
    EXPECT_EQ(test::stray_control_bytes(json), "") << json;
    // Parsing without exceptions lets a malformed record fail this case and print it, instead of
    // aborting the test.
    const auto j = nlohmann::json::parse(json, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << json;
    EXPECT_EQ(j["message"], c.shown);
    EXPECT_EQ(j["level"], "debug");
    EXPECT_EQ(j["timestamp"], "2026-01-02T03:04:05.678Z");
  }
}

// Higher severity passes. A Warn threshold admits Error and Warn but not Info, and Off admits
// nothing, not even Error.
TEST(LogRecordFormat, ThresholdAdmitsItsLevelAndMoreSevere) {
  EXPECT_TRUE(log_level_admits(LogLevel::Warn, LogLevel::Error));
  EXPECT_TRUE(log_level_admits(LogLevel::Warn, LogLevel::Warn));
  EXPECT_FALSE(log_level_admits(LogLevel::Warn, LogLevel::Info));
  EXPECT_TRUE(log_level_admits(LogLevel::Trace, LogLevel::Trace));
  EXPECT_FALSE(log_level_admits(LogLevel::Off, LogLevel::Error));
}

}  // namespace
}  // namespace qh
