/*
 * Checks three helpers that read tool output. first_version_word picks the first
 * whitespace-separated word starting with a digit. login_path_from_output takes the trimmed text
 * between a start and an end marker. login_path_missing_entries lists the entries of one
 * colon-separated path that another path lacks.
 */
#include "diagnostics/toolchain_probe.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(FirstVersionWord, FirstWordStartingWithADigit) {
  struct ToolchainProbeCase {
    const char* text;
    std::optional<std::string> word;
  };
  // A v-prefixed word does not start with a digit, so v1.2 is skipped and 2.0-beta is taken. Text
  // that is empty or holds only blanks gives nullopt.
  const ToolchainProbeCase cases[] = {
      {"cargo 1.80.0 (376290515 2024-07-16)\n", "1.80.0"},
      {"1.1.34\n", "1.1.34"},
      {"rustc v1.2 2.0-beta", "2.0-beta"},
      {"tool\xE2\x80\x83" "3.1\n", "3.1"},  // an em space separates words too
      {"no version here", std::nullopt},
      {"", std::nullopt},
      {"   \n\t ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_version_word(c.text), c.word) << c.text;
}

TEST(LoginPathFromOutput, TakesTheTextBetweenTheFirstMarkers) {
  struct ToolchainProbeCase {
    const char* output;
    std::optional<std::string> path;
  };
  // The first start marker pairs with the first end marker after it, and an end marker before any
  // start is passed over. The text between is trimmed. Blank or unclosed text gives nullopt.
  const ToolchainProbeCase cases[] = {
      {"__QH_PATH_START__/a:/b__QH_PATH_END__", "/a:/b"},
      {"welcome!\n__QH_PATH_END__ __QH_PATH_START__ /a:/b \n__QH_PATH_END__ tail", "/a:/b"},
      {"__QH_PATH_START__/a__QH_PATH_END____QH_PATH_START__/b__QH_PATH_END__", "/a"},
      {"__QH_PATH_START__/a:/b", std::nullopt},
      {"/a:/b__QH_PATH_END__", std::nullopt},
      {"__QH_PATH_START__  __QH_PATH_END__", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(login_path_from_output(c.output), c.path) << c.output;
}

TEST(LoginPathMissingEntries, KeepsOrRemovesRepeats) {
  // Empty entries on either side are ignored. Keep reports /opt/x each time the login path names
  // it, and Once reports it only the first time.
  const std::string login = "/opt/x::/usr/bin:/opt/x:/opt/y:";
  const std::string current = "/usr/bin::/bin";
  EXPECT_EQ(login_path_missing_entries(login, current, MissingRepeats::Keep),
            (std::vector<std::string>{"/opt/x", "/opt/x", "/opt/y"}));
  EXPECT_EQ(login_path_missing_entries(login, current, MissingRepeats::Once),
            (std::vector<std::string>{"/opt/x", "/opt/y"}));
  EXPECT_TRUE(login_path_missing_entries("/bin:/usr/bin", current).empty());
  // Entries compare whole, never as prefixes.
  EXPECT_EQ(login_path_missing_entries("/usr/bin/x", "/usr/bin"), (std::vector<std::string>{"/usr/bin/x"}));
}

}  // namespace
}  // namespace qh
