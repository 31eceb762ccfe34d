#include "core/pattern_list.h"

#include <gtest/gtest.h>

#include <string>

namespace qh {
namespace {

TEST(PatternList, LowestIndexAmongTheHitsWhereverTheyAre) {
  const PatternList list({"(?i)beta", "alpha", "(?i)gamma"});
  // "gamma" comes first in the text, but "alpha" comes first in the list.
  EXPECT_EQ(list.first_match("GAMMA then alpha"), 1u);
  EXPECT_EQ(list.first_match("gamma then BETA and alpha"), 0u);
  EXPECT_EQ(list.first_match("GaMmA"), 2u);
  EXPECT_EQ(list.first_match("ALPHA"), std::nullopt);  // case-sensitive
  EXPECT_EQ(list.first_match(""), std::nullopt);
}

TEST(PatternList, EmptyListMatchesNothing) {
  const PatternList list({});
  EXPECT_EQ(list.first_match("anything"), std::nullopt);
}

TEST(PatternList, Utf8DotIsOneCharacterAndLatin1OneByte) {
  const PatternList utf8({"^a.b$"});
  const PatternList latin1({"^a.b$"}, PatternEncoding::Latin1);
  EXPECT_EQ(utf8.first_match("a\xC3\xA9" "b"), 0u);
  EXPECT_EQ(latin1.first_match("a\xC3\xA9" "b"), std::nullopt);
  EXPECT_EQ(latin1.first_match("a\xFF" "b"), 0u);
}

TEST(PatternList, LongTextStillFindsTheFirstPattern) {
  // Enough distinct text to make the combined automaton work hard; the
  // answer must not change with its memory.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += std::to_string(i * 7919) + (i % 3 ? " x " : " y\n");
  text += "tail-marker";
  const PatternList list({"(?i)t[a-z]{2}l-mark", "[0-9]{3}[a-z]{3,}", "7919"});
  EXPECT_EQ(list.first_match(text), 0u);
}

}  // namespace
}  // namespace qh
