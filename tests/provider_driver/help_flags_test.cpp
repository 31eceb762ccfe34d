/*
 * Tests help_flag_index, which maps each flag that begins an indented help line to that line's
 * text, and help_text_has_token, which looks for a whole word in text.
 */
#include "provider_driver/help_flags.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(HelpFlagIndex, DeclaredFlagsMapToTheirLine) {
  // Lines are stored without their indent and keep their newline. Flags inside a description, such
  // as --other-flag, are not indexed, and a more deeply indented line is skipped. A flag named
  // twice on one line stores that line twice, and a later declaration replaces an earlier one.
  // "=<fmt>" is cut from the flag name, which leaves seven keys.
  const std::string help =
      "Usage: agent [options]\r\n"
      "\n"
      "Options:\n"
      "  -h, --help                 Show help\n"
      "  --model <name>  Model to use; see also --other-flag\n"
      "  --output-format=<fmt>      One of text|json\n"
      "  -p,--print                 Print and exit\n"
      "        -x continuation line deeper than the limit\n"
      "  -v -v                      Twice on one line\n"
      "  --model <id>               Declared again later\n";
  const auto idx = help_flag_index(help);
  EXPECT_EQ(idx.at("-h"), "-h, --help                 Show help\n");
  EXPECT_EQ(idx.at("--help"), "-h, --help                 Show help\n");
  EXPECT_EQ(idx.at("--output-format"), "--output-format=<fmt>      One of text|json\n");
  EXPECT_EQ(idx.at("-p"), "-p,--print                 Print and exit\n");
  EXPECT_EQ(idx.at("--print"), "-p,--print                 Print and exit\n");
  EXPECT_EQ(idx.at("-v"), "-v -v                      Twice on one line\n-v -v                      Twice on one line\n");
  EXPECT_EQ(idx.at("--model"), "--model <id>               Declared again later\n");
  EXPECT_EQ(idx.count("--other-flag"), 0u);
  EXPECT_EQ(idx.count("-x"), 0u);
  EXPECT_EQ(idx.size(), 7u);
}

TEST(HelpFlagIndex, NoOptionLinesGivesNothing) {
  EXPECT_TRUE(help_flag_index("").empty());
  // A lone "-" or "--" is not a flag.
  EXPECT_TRUE(help_flag_index("usage: tool\n  - a bullet\n  -- nothing\n").empty());
}

TEST(HelpTextHasToken, WholeAsciiWordsOnly) {
  // Matching is case-sensitive and needs a boundary or the text's edge on both sides. A slash or
  // space counts as a boundary, and so do non-ASCII bytes. A letter, or a hyphen as in "re-never",
  // does not.
  const std::pair<const char*, bool> cases[] = {
      {"--ask-for-approval <untrusted|on-failure|never>", true},
      {"approval: never/always", true},
      {"approval: nevermore", false},
      {"approval: Never", false},
      {"re-never", false},
      {"\xC3\xA9never\xC3\xA9", true},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(help_text_has_token(text, "never"), want) << text;
}

}  // namespace
}  // namespace qh
