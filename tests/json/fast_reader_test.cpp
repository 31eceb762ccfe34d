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
  struct Case {
    const char* text;
    bool lifted;
  };
  const Case cases[] = {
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

}  // namespace
}  // namespace qh
