/*
 * Checks that the facts TurnTextBuilder gathers from a text fed in pieces equal those TurnText::of
 * finds in the whole string, for every way of cutting it. It also checks that a long text keeps
 * only a bounded head but reports its true sizes and caps like truncate_with_marker on the full
 * string. Tables then pin down is_injected_context_message and the cut point of
 * truncate_with_marker.
 */
#include "adapters/transcript/turn_text.h"

#include <gtest/gtest.h>

#include "adapters/transcript/record_readers.h"
#include "core/text.h"

namespace qh {
namespace {

// Compares every size, head and flag fact plus same_text, and labels each failure with `what`, so
// a failure names the split points that broke it.
void expect_same_facts(const TurnText& a, const TurnText& b, std::string_view what) {
  EXPECT_EQ(a.size(), b.size()) << what;
  EXPECT_EQ(a.head(), b.head()) << what;
  EXPECT_EQ(a.trimmed_size(), b.trimmed_size()) << what;
  EXPECT_EQ(a.trimmed_head(), b.trimmed_head()) << what;
  EXPECT_EQ(a.is_injected_context(), b.is_injected_context()) << what;
  EXPECT_EQ(a.is_continuation_phrase(), b.is_continuation_phrase()) << what;
  EXPECT_TRUE(a.same_text(b)) << what;
}

// However a text arrives in pieces (splitting characters and tags), the
// facts about it are those of the whole text.
TEST(TurnText, PiecesGiveTheSameFactsAsTheWholeText) {
  const std::string texts[] = {
      "\xE2\x80\x83 \n<environment_context>\n<cwd>/w</cwd>\n</environment_context>\xE3\x80\x80\n",
      "  <environment_context>x</environment_context> and then words",
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 Keep going! \xE2\x80\x83",
      "ok!!!",
  };
  for (const std::string& text : texts) {
    const TurnText whole = TurnText::of(text);
    // Two cut points a <= b over every byte offset give three pieces, any of which may be empty.
    // An n-byte text needs (n+1)(n+2)/2 builds, which is why the inputs stay short.
    for (size_t a = 0; a <= text.size(); ++a) {
      for (size_t b = a; b <= text.size(); ++b) {
        TurnTextBuilder builder;
        builder.append(std::string_view(text).substr(0, a));
        builder.append(std::string_view(text).substr(a, b - a));
        builder.append(std::string_view(text).substr(b));
        expect_same_facts(builder.finish(), whole, text.substr(0, a) + "|" + text.substr(a, b - a) + "|");
      }
    }
  }
}

TEST(TurnText, LongTextKeepsItsHeadsAndTrueSizes) {
  // The text is 2 + 10000 + 3 + 3 = 10008 bytes. Trimming drops the two leading newlines and the
  // three trailing spaces, which leaves 10000 + 3 = 10003.
  const std::string text = "\n\n" + std::string(10000, 'a') + "\xE2\x82\xAC" + std::string(3, ' ');
  TurnTextBuilder builder;
  // Seven-byte pieces start at 9996 and then at 10003, so the 3-byte sequence at offsets 10002 to
  // 10004 is split across two appends.
  for (size_t i = 0; i < text.size(); i += 7) builder.append(std::string_view(text).substr(i, 7));
  const TurnText t = builder.finish();
  EXPECT_EQ(t.size(), text.size());
  EXPECT_EQ(t.trimmed_size(), 10003u);
  EXPECT_EQ(t.head().size(), TurnText::kHead);
  // head() stops at kHead bytes and whole() is false. Even so, both capped results must equal
  // truncate_with_marker applied to the full string.
  EXPECT_FALSE(t.whole());
  bool cut = false;
  EXPECT_EQ(t.trimmed_capped(6000, &cut), truncate_with_marker(trim(text), 6000));
  EXPECT_TRUE(cut);
  EXPECT_EQ(t.capped(2000), truncate_with_marker(text, 2000));
  // A short text is not cut, so `cut` goes back to false after the true set by the call above.
  EXPECT_EQ(TurnText::of("  short  ").trimmed_capped(6000, &cut), "short");
  EXPECT_FALSE(cut);
}

TEST(InjectedContext, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"<environment_context>", true},
      {"<environment_context><cwd>/w</cwd></environment_context>\n \xE2\x80\x83", true},
      {"<environment_context><cwd>/w</cwd></environment_context> fix the bug", false},
      {"\n   # AGENTS.md instructions for /w", true},
      {"<permissions instructions>x", true},
      {"<environment_contex", false},
      {"# AGENTS.md", false},
      {std::string(20, ' ') + "<environment_context>", true},
      {"Please read <environment_context>", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_injected_context_message(text), expected) << text;
}

TEST(Truncation, CutsAtACharacterBoundaryAndMarks) {
  EXPECT_EQ(truncate_with_marker(std::string(2000, 'a'), 2000), std::string(2000, 'a'));
  EXPECT_EQ(truncate_with_marker(std::string(2001, 'a'), 2000), std::string(2000, 'a') + " \xE2\x80\xA6[truncated]");
  const std::string text = std::string(1999, 'a') + "\xE2\x82\xAC";
  // The text is 1999 + 3 = 2002 bytes. A 2000-byte cut would land inside the final 3-byte
  // sequence, so the whole sequence is dropped and the marker follows the 1999 a's.
  EXPECT_EQ(truncate_with_marker(text, 2000), std::string(1999, 'a') + " \xE2\x80\xA6[truncated]");
}

}  // namespace
}  // namespace qh
