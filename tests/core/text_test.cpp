#include "core/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qh {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Text, Utf8Validity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"h\xC3\xA9llo", true},
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xC3", false},                      // truncated
      {"\xC0\xAF", false},                  // overlong
      {"\xED\xA0\x80", false},              // surrogate
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"\xFF", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Text, LossyReplacesEachMaximalInvalidRunOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"ok", "ok"},
      {"a\xFF" "b", "a" + kFffd + "b"},
      // A truncated three-byte sequence is one maximal subpart: one U+FFFD.
      {"a\xE2\x82" "b", "a" + kFffd + "b"},
      // Overlong and surrogate lead pairs: every byte stands alone.
      {"\xC0\xAF", kFffd + kFffd},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"\xF0\x9F\x98", kFffd},
      {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + kFffd},
      {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + kFffd},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

TEST(Text, TakeCharsCountsScalarValues) {
  const std::string hello = "h\xC3\xA9llo";
  EXPECT_EQ(str_take_chars(hello, 2), "h\xC3\xA9");
  EXPECT_EQ(str_take_chars(hello, 10), hello);
  EXPECT_EQ(str_take_chars(hello, 0), "");
  EXPECT_EQ(str_take_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
}

TEST(Text, AsciiLowerLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("GitHub-Copilot \xC3\x89"), "github-copilot \xC3\x89");
}

TEST(Text, TrimRemovesAsciiAndUnicodeSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  \t warn \n", "warn"},
      {"\xC2\xA0" "x" "\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"a b", "a b"},
      {"   ", ""},
      {"\xC3\xA9 ", "\xC3\xA9"},
      {" \xFF ", "\xFF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

TEST(Text, UnsignedDecimal) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"+8192", 8192},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1G", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_u64_decimal(in), out) << in;
}

TEST(Text, SignedDecimal) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"-5", -5},
      {"+5", 5},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_i64_decimal(in), out) << in;
}

}  // namespace
}  // namespace qh
