#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/transcript/record_readers.h"

namespace qh {
namespace {

struct Read {
  std::vector<std::string> values;
  uint64_t malformed = 0;
  std::string error;
};

Read read_all_values(std::string_view text, bool count) {
  Read out;
  JsonLineCursor cursor(LineReader::from_text(text, 16), JsonLineCursor::LineText::Utf8, count ? &out.malformed : nullptr);
  for (;;) {
    auto next = cursor.next_json_line_value();
    if (!next.ok()) {
      out.error = next.error().to_string();
      return out;
    }
    if (!next->has_value()) return out;
    out.values.push_back((**next).dump());
  }
}

// Blank lines are not records; an oversized line and a line that does not
// parse each count once, and every record around them still comes through.
TEST(JsonLineCursor, CountsOversizedAndUnparseableLinesWhenAsked) {
  const std::string text = "{\"a\":1}\n\n   \nnot json\n[\"this line is far too long\"]\n2\n";
  const Read counted = read_all_values(text, true);
  EXPECT_EQ(counted.values, (std::vector<std::string>{"{\"a\":1}", "2"}));
  EXPECT_EQ(counted.malformed, 2u);
  EXPECT_EQ(counted.error, "");

  const Read plain = read_all_values(text, false);
  EXPECT_EQ(plain.values, counted.values);
}

TEST(JsonLineCursor, InvalidUtf8FailsTheWholeReading) {
  const Read r = read_all_values("{\"a\":1}\n\"\xff\"\n3\n", true);
  EXPECT_EQ(r.values, (std::vector<std::string>{"{\"a\":1}"}));
  EXPECT_NE(r.error.find("stream did not contain valid UTF-8"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace qh
