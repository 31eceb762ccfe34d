#include "json/fast_reader.h"

#include <gtest/gtest.h>

#include "json/strict_reader.h"

namespace qh {
namespace {

// The lifted member put back: what the strict reader gives for the text.
Result<nlohmann::json> restored(std::string_view text, std::string_view key) {
  QH_TRY_ASSIGN(parsed, json_parse_fast_lifting(text, key));
  if (parsed.lifted) {
    EXPECT_FALSE(parsed.value.contains(std::string(key))) << text;
    parsed.value[std::string(key)] = std::string(*parsed.lifted);
  }
  return parsed.value;
}

TEST(FastReaderLifting, LiftsOnlyATopLevelStringAndAgreesWithTheStrictReader) {
  struct FastReaderCase {
    const char* text;
    bool lifted;
  };
  const FastReaderCase cases[] = {
      {R"({"a":1,"output":"QUJD","b":[true,null]})", true},
      {R"({"output":"\u0041\/B"})", true},             // escapes are the content's business
      {R"({"output":5})", false},                        // not a string: read as usual
      {R"({"a":{"output":"x"}})", false},               // only the top level
      {R"({"a":1})", false},
      {R"(["output"])", false},
      {R"({"output":"x","output":"y"})", false},        // the strict reader's duplicate
      {R"({"output":5,"output":"y"})", false},
      {R"({"output":"\ud800"})", false},                // a lone surrogate: the strict reader's
      {R"({"output":"x"} tail)", false},
      {"{\"output\":\"\xFF\"}", false},
  };
  for (const auto& c : cases) {
    auto parsed = json_parse_fast_lifting(c.text, "output");
    auto strict = json_parse_strict(c.text);
    ASSERT_EQ(parsed.ok(), strict.ok()) << c.text;
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().message(), strict.error().message()) << c.text;
      continue;
    }
    EXPECT_EQ(parsed->lifted.has_value(), c.lifted) << c.text;
    auto back = restored(c.text, "output");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *strict) << c.text;
  }
}

TEST(FastReaderMemberBool, ReadsOneTopLevelBoolean) {
  struct FastReaderCase {
    std::string text;
    std::optional<bool> value;  // when it reads
    const char* error;          // else the message's start
  };
  const FastReaderCase cases[] = {
      {R"({"output":"x","cancelRequested":true})", true, nullptr},
      {R"({"cancelRequested":false})", false, nullptr},
      {R"({"other":{"cancelRequested":true}})", std::nullopt, nullptr},  // only the top level counts
      {"{", std::nullopt, ""},  // the strict reader's refusal
      {R"({"cancelRequested":1})", std::nullopt, "JSON member cancelRequested is not a boolean"},
      {R"([true])", std::nullopt, "JSON value is not an object"},
      {R"({"cancelRequested":tru})", std::nullopt, ""},
  };
  for (const FastReaderCase& c : cases) {
    auto read = json_member_bool(c.text, "cancelRequested");
    if (c.error == nullptr) {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().to_string();
      EXPECT_EQ(*read, c.value) << c.text;
    } else {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_TRUE(read.error().to_string().starts_with(c.error)) << read.error().to_string();
    }
  }
}

}  // namespace
}  // namespace qh
