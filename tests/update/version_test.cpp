#include "update/version.h"

#include <gtest/gtest.h>

#include "update/update_mode.h"

namespace qh {
namespace {

TEST(ParseVersion, ThreeDecimalPartsWithoutLeadingZeros) {
  const std::pair<const char*, std::optional<Version>> cases[] = {
      {"1.2.3", Version{1, 2, 3}},
      {"0.10.0", Version{0, 10, 0}},
      {"0.0.0", Version{0, 0, 0}},
      {"999999999.0.1", Version{999999999, 0, 1}},
      {"01.2.3", std::nullopt},
      {"1.02.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-rc1", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"", std::nullopt},
      {"1234567890.0.0", std::nullopt},
      {"legacy", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto v = parse_version(text);
    if (want) {
      ASSERT_TRUE(v.ok()) << v.error().to_string();
      EXPECT_EQ(*v, *want);
      EXPECT_EQ(version_display(*v), text);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().to_string(), std::string("version must be MAJOR.MINOR.PATCH, got ") + text);
    }
  }
}

TEST(ParseVersion, ComparesNumberByNumber) {
  EXPECT_GT(*parse_version("10.0.0"), *parse_version("9.9.9"));
  EXPECT_GT(*parse_version("0.10.0"), *parse_version("0.9.9"));
  EXPECT_GT(*parse_version("0.8.1"), *parse_version("0.8.0"));
  EXPECT_EQ(*parse_version("0.8.0"), own_version());
  EXPECT_EQ(version_display(own_version()), QUILLHART_VERSION);
}

TEST(UpdateMode, TrimmedAndExactlyLowerCase) {
  const char* const kBad = "QUILLHART_UPDATE_MODE must be notify, prompt or auto, not ";
  const std::pair<std::optional<std::string>, std::optional<UpdateMode>> cases[] = {
      {std::nullopt, UpdateMode::Notify},
      {"", UpdateMode::Notify},
      {"  ", UpdateMode::Notify},
      {"notify", UpdateMode::Notify},
      {"prompt", UpdateMode::Prompt},
      {"auto", UpdateMode::Auto},
      {" auto ", UpdateMode::Auto},
      {"\tprompt\n", UpdateMode::Prompt},
      {"off", std::nullopt},
      {"Auto", std::nullopt},
      {"automatic", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    auto mode = parse_update_mode(value);
    if (want) {
      ASSERT_TRUE(mode.ok()) << mode.error().to_string();
      EXPECT_EQ(*mode, *want);
    } else {
      ASSERT_FALSE(mode.ok());
      EXPECT_EQ(mode.error().to_string(), kBad + *value);
    }
  }
}

}  // namespace
}  // namespace qh
