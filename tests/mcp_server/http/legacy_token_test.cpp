// The legacy token: taken exactly as read (blanks around it included), no
// token when blank, refused with blanks inside, and gone from the
// environment once read.

#include <cstdlib>

#include <gtest/gtest.h>

#include "mcp_server/http/legacy_token.h"

namespace qh::test {
namespace {

TEST(LegacyToken, ValuesAndTheirTokens) {
  struct Case {
    std::string value;
    std::optional<std::string> token;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"tok", "tok", false},
      {" tok\t\n", " tok\t\n", false},
      {"   ", std::nullopt, false},
      {"", std::nullopt, false},
      {"to k", std::nullopt, true},
      {" a\tb ", std::nullopt, true},
      {"a\xc2\xa0" "b", std::nullopt, true},  // no-break space
      {"tab\tinside", std::nullopt, true},
      {"line\nbreak", std::nullopt, true},
      {"  padded\t", "  padded\t", false},
      {"  legacy-tok  ", "  legacy-tok  ", false},
      {"\xc2\xa0" "tok", "\xc2\xa0" "tok", false},  // a no-break space before it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(legacy_token_problem(c.value).has_value(), c.refused) << c.value;
    if (!c.refused) {
      EXPECT_EQ(legacy_token_from_value(c.value), c.token) << c.value;
    }
  }
  EXPECT_EQ(legacy_token_problem("a b"), "QUILLHART_MCP_TOKEN must not contain white space");
}

TEST(LegacyToken, TakenFromTheEnvironment) {
  ::setenv(kLegacyTokenVariable, " tok ", 1);
  auto taken = take_legacy_token_from_environment();
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(*taken, " tok ");
  EXPECT_EQ(std::getenv(kLegacyTokenVariable), nullptr);

  // Refused values are removed as well.
  ::setenv(kLegacyTokenVariable, "a b", 1);
  EXPECT_FALSE(take_legacy_token_from_environment().ok());
  EXPECT_EQ(std::getenv(kLegacyTokenVariable), nullptr);

  // Not UTF-8: as if unset, and left where it is.
  ::setenv(kLegacyTokenVariable, "\xff", 1);
  taken = take_legacy_token_from_environment();
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(*taken, std::nullopt);
  EXPECT_NE(std::getenv(kLegacyTokenVariable), nullptr);
  ::unsetenv(kLegacyTokenVariable);
}

}  // namespace
}  // namespace qh::test
