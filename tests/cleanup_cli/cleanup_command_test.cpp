/*
 * Checks cleanup_parse_age against a table of age texts by comparing either the returned
 * millisecond count or the error's text. A bare number counts as days. Surrounding spaces and a
 * leading plus are accepted. Only lowercase h, d and w are units.
 */
#include "cleanup_cli/cleanup_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh {
namespace {

TEST(CleanupAge, UnitsNumbersAndRefusals) {
  struct Case {
    std::string text;
    std::string result;  // milliseconds, or the error
  };
  // The last two rows bracket the overflow: 15250284452 weeks at 604800000 ms a week is
  // 9223372036569600000, just under the signed 64-bit maximum, while one week more passes it.
  const std::vector<Case> cases = {
      {"30", "2592000000"},
      {"30d", "2592000000"},
      {" 12h ", "43200000"},
      {"2w", "1209600000"},
      {"+1d", "86400000"},
      {"12H", "--older-than 12H: use h (hours), d (days) or w (weeks)"},
      {"3m", "--older-than 3m: use h (hours), d (days) or w (weeks)"},
      {"0d", "--older-than 0d: expected a positive age such as 30d, 12h or 2w"},
      {"-1d", "--older-than -1d: expected a positive age such as 30d, 12h or 2w"},
      {"d", "--older-than d: expected a positive age such as 30d, 12h or 2w"},
      {"1.5d", "--older-than 1.5d: expected a positive age such as 30d, 12h or 2w"},
      {"", "--older-than : expected a positive age such as 30d, 12h or 2w"},
      {"9223372036854775807h", "--older-than 9223372036854775807h is too large"},
      {"15250284453w", "--older-than 15250284453w is too large"},
      {"15250284452w", "9223372036569600000"},
  };
  for (const Case& c : cases) {
    auto r = cleanup_parse_age(c.text);
    EXPECT_EQ(r.ok() ? std::to_string(*r) : r.error().to_string(), c.result) << c.text;
  }
}

}  // namespace
}  // namespace qh
