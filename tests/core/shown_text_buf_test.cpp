#include "core/shown_text_buf.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"

namespace qh {
namespace {

// What a stream over the boundary passes on for text written in the given
// pieces, one write each, and flushed at the end.
std::string shown(const std::vector<std::string>& pieces) {
  std::stringbuf sink;
  ShownTextBuf buf(sink);
  std::ostream out(&buf);
  for (const std::string& piece : pieces) out << piece;
  out.flush();
  return sink.str();
}

struct Case {
  const char* name;
  std::vector<std::string> pieces;
  std::string expected;
};

// Texts in the pieces a writer might split them into, and what the boundary
// passes on for each.
const std::vector<Case>& cases() {
  static const std::string fffd = "\xEF\xBF\xBD";
  static const std::vector<Case> all = {
      {"plain", {"a table\twith tabs\nand lines\n"}, "a table\twith tabs\nand lines\n"},
      {"escape and bell", {"x\x1b]0;title\x07y"}, "x\\u{1b}]0;title\\u{7}y"},
      {"carriage return", {"50%\rdone"}, "50%\\u{d}done"},
      {"DEL alone among ASCII", {"a\x7f" "b"}, "a\\u{7f}b"},
      {"DEL, C1 and a bidi override", {"a\x7f b\xC2\x9B c\xE2\x80\xAE"}, "a\\u{7f} b\\u{9b} c\\u{202e}"},
      {"invalid UTF-8", {"bad\xff name"}, "bad" + fffd + " name"},
      {"already escaped", {"x\\u{1b}y"}, "x\\u{1b}y"},
      {"one character split over writes", {"caf\xC3", "\xA9 ok"}, "caf\xC3\xA9 ok"},
      {"a control split over writes", {"a\xC2", "\x9B", "b"}, "a\\u{9b}b"},
      {"four bytes over three writes", {"\xF0\x9F", "\x98", "\x80!"}, "\xF0\x9F\x98\x80!"},
      {"cut off for good at the flush", {"end\xE2\x80"}, "end" + fffd},
      {"a lead byte then an ASCII byte", {"\xC3", "A"}, fffd + "A"},
      {"single characters", {"a", "\x1b", "\n"}, "a\\u{1b}\n"},
  };
  return all;
}

TEST(ShownTextBuf, PassesTextByTheOneRule) {
  for (const Case& c : cases()) EXPECT_EQ(shown(c.pieces), c.expected) << c.name;
}

// A writer of single characters (`put`, `<< char`) gets what a writer of
// whole strings gets: the rule for every byte, and a character held from an
// earlier write finished before anything after it.
TEST(ShownTextBuf, OneByteAtATimeGivesWhatTheRuleGives) {
  using Writer = void (*)(std::ostream&, char);
  const std::pair<const char*, Writer> writers[] = {
      {"put", [](std::ostream& out, char c) { out.put(c); }},
      {"<< char", [](std::ostream& out, char c) { out << c; }},
  };
  for (const auto& [how, write] : writers) {
    for (const Case& c : cases()) {
      std::stringbuf sink;
      ShownTextBuf buf(sink);
      std::ostream out(&buf);
      for (const std::string& piece : c.pieces) {
        for (const char byte : piece) write(out, byte);
      }
      out.flush();
      EXPECT_TRUE(out.good()) << how << ": " << c.name;
      EXPECT_EQ(sink.str(), c.expected) << how << ": " << c.name;
    }
  }
}

// A character still cut off when the buffer goes away is not lost: it goes
// out as the invalid sequence it is.
TEST(ShownTextBuf, ACutOffCharacterLeftAtTheEndIsShownAsInvalid) {
  std::stringbuf sink;
  {
    ShownTextBuf buf(sink);
    std::ostream out(&buf);
    out << "end\xE2\x80";
  }
  EXPECT_EQ(sink.str(), "end\xEF\xBF\xBD");
}

// What the boundary passes on is what the rule makes of the whole text,
// wherever the writes split it.
TEST(ShownTextBuf, AnySplitGivesWhatTheRuleGivesTheWhole) {
  const std::string text = "p\xC3\xA9 \x1b[31m\xE2\x80\xAE\xF0\x9F\x98\x80\xC2\x85\tq\n\xff\xE2\x82";
  const std::string whole = escape_control_chars(text, kLayoutControls);
  for (size_t a = 0; a <= text.size(); ++a) {
    for (size_t b = a; b <= text.size(); ++b) {
      EXPECT_EQ(shown({text.substr(0, a), text.substr(a, b - a), text.substr(b)}), whole) << a << " " << b;
    }
  }
}

TEST(ShownTextBuf, VerbatimBytesKeepTheirPlaceAndTheirBytes) {
  std::stringbuf sink;
  ShownTextBuf buf(sink);
  std::ostream out(&buf);
  out << "before \x1b";
  write_verbatim(out, "{\"v\":\"\x7f\xE2\x80\xAE\"}\n");
  out << "after\x07\n";
  out.flush();
  EXPECT_EQ(sink.str(), "before \\u{1b}{\"v\":\"\x7f\xE2\x80\xAE\"}\nafter\\u{7}\n");
  EXPECT_TRUE(out.good());
}

// A character cut off before verbatim bytes is shown as what it is, an
// invalid sequence, and does not swallow the bytes that follow.
TEST(ShownTextBuf, ACutOffCharacterBeforeVerbatimBytesIsShownAsInvalid) {
  std::stringbuf sink;
  ShownTextBuf buf(sink);
  std::ostream out(&buf);
  out << "x\xE2\x80";
  write_verbatim(out, "\x80raw");
  out.flush();
  EXPECT_EQ(sink.str(), "x\xEF\xBF\xBD\x80raw");
}

TEST(ShownTextBuf, OtherStreamsGetVerbatimBytesAsAnOrdinaryWrite) {
  std::ostringstream out;
  write_verbatim(out, "\x1b raw");
  EXPECT_EQ(out.str(), "\x1b raw");
}

// A sink that takes nothing: the writer's stream learns that its output was
// lost, on either path.
class FullSink : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(ShownTextBuf, AFailedWriteFailsTheStream) {
  FullSink sink;
  ShownTextBuf buf(sink);
  std::ostream text(&buf);
  text << "lost\x1b";
  EXPECT_TRUE(text.bad());
  std::ostream verbatim(&buf);
  write_verbatim(verbatim, "{}\n");
  EXPECT_TRUE(verbatim.bad());
}

}  // namespace
}  // namespace qh
