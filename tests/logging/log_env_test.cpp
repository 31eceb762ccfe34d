/*
 * Tests the parsers that turn logging environment values into settings, and where the log file is
 * placed. Each parser takes an optional string, with nullopt standing for an unset variable. Case
 * is ignored and whitespace at both ends is trimmed. A value the parser does not know gives the
 * default rather than an error.
 */
#include "logging/log_env.h"

#include <gtest/gtest.h>

#include "core/data_home.h"
#include "support/scoped_env.h"

namespace qh {
namespace {

using Opt = std::optional<std::string_view>;

// Unset, empty and unknown words give Warn. "de bug" falls back too, because only the ends are
// trimmed. Both off and none give Off.
TEST(LogEnv, Level) {
  const std::pair<Opt, LogLevel> cases[] = {
      {std::nullopt, LogLevel::Warn}, {"", LogLevel::Warn},         {" Warning ", LogLevel::Warn},
      {"verbose", LogLevel::Warn},    {"OFF", LogLevel::Off},       {"none", LogLevel::Off},
      {"error", LogLevel::Error},     {"warn", LogLevel::Warn},     {"Info", LogLevel::Info},
      {"\tdebug\n", LogLevel::Debug}, {"TRACE", LogLevel::Trace},   {"de bug", LogLevel::Warn},
  };
  for (const auto& [v, level] : cases) EXPECT_EQ(parse_log_level(v), level) << v.value_or("<unset>");
}

// Only json, in any case, selects JSON, so jsonl gives Text. The file switch is on only for 1, on,
// yes and true, so y and enabled leave it off.
TEST(LogEnv, FormatAndFileSwitch) {
  const std::pair<Opt, LogFormat> formats[] = {
      {std::nullopt, LogFormat::Text}, {"JSON", LogFormat::Json}, {" json ", LogFormat::Json},
      {"jsonl", LogFormat::Text},      {"text", LogFormat::Text},
  };
  for (const auto& [v, f] : formats) EXPECT_EQ(parse_log_format(v), f) << v.value_or("<unset>");
  const std::pair<Opt, bool> switches[] = {
      {std::nullopt, false}, {"1", true},   {"on", true},       {"Yes", true},  {" TRUE ", true},
      {"enabled", false},    {"0", false},  {"", false},        {"y", false},
  };
  for (const auto& [v, on] : switches) EXPECT_EQ(parse_log_file_switch(v), on) << v.value_or("<unset>");
}

// Sizes are clamped: 100 rises to 4096 and 999999999999 falls to 268435456. A unit suffix, a lone
// sign, a negative number or one too large for the integer type gives the default 5242880 instead.
// Keep is clamped to 1 through 20, so 0 gives 1 and 50 gives 20, while -1 and x give 3.
TEST(LogEnv, MaxBytesAndKeep) {
  const std::pair<Opt, uint64_t> sizes[] = {
      {std::nullopt, 5242880}, {"100", 4096},   {"4096", 4096},     {"1G", 5242880},
      {"+8192", 8192},         {"999999999999", 268435456},         {"", 5242880},
      {"+", 5242880},          {"-", 5242880},  {"-5000", 5242880}, {" 10000 ", 10000},
      {"99999999999999999999999", 5242880},
  };
  for (const auto& [v, n] : sizes) EXPECT_EQ(parse_log_max_bytes(v), n) << v.value_or("<unset>");
  const std::pair<Opt, uint32_t> keeps[] = {
      {std::nullopt, 3u}, {"0", 1u}, {"50", 20u}, {"-1", 3u}, {"7", 7u}, {"+2", 2u}, {"x", 3u},
  };
  for (const auto& [v, n] : keeps) EXPECT_EQ(parse_log_keep(v), n) << v.value_or("<unset>");
}

// The log file lives in the data home every other command uses, whatever
// QUILLHART_HOME says: a name that is not UTF-8 names it too.
TEST(LogEnv, FilePathFollowsTheDataHome) {
  struct LogEnvCase {
    std::optional<std::string> qh_home;
    const char* expected;
  };
  const LogEnvCase cases[] = {
      {std::nullopt, "/home/dev/.quillhart/logs/quillhart.log"},
      {"~/agent-data", "/home/dev/agent-data/logs/quillhart.log"},
      {"", "/home/dev/.quillhart/logs/quillhart.log"},
      {"/srv/qh", "/srv/qh/logs/quillhart.log"},
      {"/srv/\xFF", "/srv/\xFF/logs/quillhart.log"},
  };
  // HOME is fixed so that ~/agent-data expands to a known place, and an empty QUILLHART_HOME gives
  // the same path as an unset one.
  test::ScopedEnv home("HOME", "/home/dev");
  for (const auto& c : cases) {
    test::ScopedEnv qh_home("QUILLHART_HOME", c.qh_home);
    EXPECT_EQ(log_file_path(quillhart_home_dir()), std::filesystem::path(c.expected)) << c.qh_home.value_or("<unset>");
  }
}

}  // namespace
}  // namespace qh
