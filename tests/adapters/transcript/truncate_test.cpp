#include "adapters/transcript/truncate.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(TruncateWithMarker, CutsAtCharacterBoundaryAndMarks) {
  const std::string m(kTruncationMarker);
  ASSERT_EQ(m.size(), 15u);
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {std::string(2000, 'a'), 2000, std::string(2000, 'a')},
      {std::string(2001, 'a'), 2000, std::string(2000, 'a') + m},
      // Byte 5 falls inside the second euro sign: the cut moves back to its start.
      {"ab" + euro + euro, 5, "ab" + euro + m},
      {"ab" + euro + euro, 4, "ab" + m},
      {euro, 0, m},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_with_marker(c.text, c.limit), c.want) << c.text.size() << "/" << c.limit;
  }
}

}  // namespace
}  // namespace qh
