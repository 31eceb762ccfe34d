/*
 * Runs read_session_token_usage over fixture and temporary JSONL transcripts in two formats:
 * assistant records keyed by message id, and event_msg token_count events. It checks totals,
 * context size, window, percent and level for each. Further tests feed input the readers must get
 * through: bad UTF-8, a cut last line, escaped names, CRLF, odd numbers and sums past 64 bits.
 * Other tests cover agent kinds that report nothing without opening the path, and the error text
 * for paths that cannot be read. The last tests check context_window_for_model and the usage level
 * helpers directly.
 */
#include "adapters/usage/token_usage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/transcript_fixtures.h"

namespace qh {
namespace {

namespace fs = std::filesystem;



// Fails the calling test on an error and prints its text. It then returns an empty SessionUsage,
// so later expectations still run instead of dereferencing a failed result.
SessionUsage read_ok(AgentKind agent, const fs::path& path) {
  auto u = read_session_token_usage(agent, test::transcript_ref(path));
  EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error().to_string());
  return u.ok() ? *u : SessionUsage{};
}

TEST(TokenUsageClaude, RepeatedMessageIdCountsOnceWithItsLastUsage) {
  const SessionUsage u = read_ok(AgentKind::Claude, test::transcript_fixture("claude/duplicate_ids.jsonl"));
  EXPECT_EQ(u.session_id, "sess");
  EXPECT_EQ(u.input_tokens, 400u);           // 100 (msg_1, last line) + 300
  EXPECT_EQ(u.output_tokens, 120u);          // 50 + 70, not 5 + 50 + 70
  EXPECT_EQ(u.cache_read_tokens, 3000u);
  EXPECT_EQ(u.cache_creation_tokens, 200u);
  // The context is the last message's input + cache read + cache creation.
  EXPECT_EQ(u.context_tokens, std::optional<uint64_t>(2300));
  EXPECT_EQ(u.context_window, std::optional<uint64_t>(200000));
  ASSERT_TRUE(u.context_percent);
  // 2300 of a 200000 window is 1.15 percent, well under the lowest warning level, so the level is
  // Ok.
  EXPECT_FLOAT_EQ(*u.context_percent, 1.15f);
  EXPECT_EQ(u.level, UsageLevel::Ok);
}

TEST(TokenUsageClaude, LaterModelWinsAndALineWithoutModelKeepsIt) {
  const SessionUsage u = read_ok(AgentKind::Claude, test::transcript_fixture("claude/model_change.jsonl"));
  // The bracketed 1m suffix on the later model is what lifts the window to 1000000, as
  // ContextWindow.ByModelName also shows.
  EXPECT_EQ(u.model, std::optional<std::string>("claude-opus-4-6[1m]"));
  EXPECT_EQ(u.context_window, std::optional<uint64_t>(1000000));
  EXPECT_EQ(u.input_tokens, 60u);
}

// One byte that is not UTF-8 used to end the reading there, so every later
// token went missing from the totals the cost caps act on.
TEST(TokenUsageClaude, ALineThatIsNotUtf8IsSkippedAndReadingGoesOn) {
  const SessionUsage u = read_ok(AgentKind::Claude, test::transcript_fixture("claude/invalid_utf8.jsonl"));
  EXPECT_EQ(u.input_tokens, 30u);
  EXPECT_EQ(u.output_tokens, 3u);
  EXPECT_EQ(u.context_tokens, std::optional<uint64_t>(20));
  EXPECT_EQ(u.model, std::optional<std::string>("claude-sonnet-4-5"));
}

TEST(TokenUsageClaude, ACutLastLineIsNotCounted) {
  const SessionUsage u = read_ok(AgentKind::Claude, test::transcript_fixture("claude/cut_last_line.jsonl"));
  // Only complete lines add to the totals; the final line without its end adds nothing.
  EXPECT_EQ(u.input_tokens, 40u);
  EXPECT_EQ(u.output_tokens, 4u);
}

TEST(TokenUsageClaude, EscapedTypeNameAndCrLfLinesStillCount) {
  test::TempDir tmp;
  const auto p = tmp.write("t.jsonl",
                           "{\"type\":\"\\u0061ssistant\",\"message\":{\"id\":\"m\",\"usage\":{\"input_tokens\":7}}}\r\n"
                           "\r\n   \n"
                           "{\"type\":\"assistant\",\"message\":{\"id\":\"n\",\"usage\":{\"input_tokens\":5}}}");
  const SessionUsage u = read_ok(AgentKind::Claude, p);
  EXPECT_EQ(u.input_tokens, 12u);
}

// The scan that passes over lines without an assistant record looks at many
// positions at once; records must be found wherever they sit in a line.
TEST(TokenUsageClaude, AssistantRecordsAreFoundAtEveryPositionInALine) {
  test::TempDir tmp;
  std::string text;
  // Padding from 0 to 159 bytes moves the type field across every offset within a wide block. Each
  // record has its own id, so none is merged with another, and the 160 records add 1 each.
  for (int pad = 0; pad < 160; ++pad) {
    text += "{\"pad\":\"" + std::string(static_cast<size_t>(pad), 'x') + "\",\"type\":\"assistant\",\"message\":{\"id\":\"m" +
            std::to_string(pad) + "\",\"usage\":{\"input_tokens\":1}}}\n";
  }
  // This near-miss type carries 1000 tokens, so any false match would push the input total far
  // past 160.
  text += "{\"type\":\"assistan\",\"message\":{\"id\":\"no\",\"usage\":{\"input_tokens\":1000}}}\n";
  const SessionUsage u = read_ok(AgentKind::Claude, tmp.write("t.jsonl", text));
  EXPECT_EQ(u.input_tokens, 160u);
}

TEST(TokenUsageClaude, CountsThatAreNotNonNegativeIntegersCountZero) {
  test::TempDir tmp;
  // The first record's counts are negative, fractional, a string and beyond 64 bits, so each
  // counts zero, but its model is still taken. The record with a numeric id and the user record
  // both add nothing to the totals, despite their 1000 input tokens.
  const auto p = tmp.write(
      "t.jsonl",
      R"({"type":"assistant","message":{"id":"m","model":"claude-haiku-4-5","usage":{"input_tokens":-4,"output_tokens":2.5,"cache_read_input_tokens":"9","cache_creation_input_tokens":123456789012345678901234567890}}})"
      "\n"
      R"({"type":"assistant","message":{"id":"k","usage":{"input_tokens":3,"output_tokens":4}}})"
      "\n"
      R"({"type":"assistant","message":{"id":7,"usage":{"input_tokens":1000}}})"
      "\n"
      R"({"type":"user","message":{"id":"u","usage":{"input_tokens":1000}}})"
      "\n");
  const SessionUsage u = read_ok(AgentKind::Claude, p);
  EXPECT_EQ(u.model, std::optional<std::string>("claude-haiku-4-5"));
  // Only the second record adds anything, giving 3 input and 4 output.
  EXPECT_EQ(u.input_tokens, 3u);
  EXPECT_EQ(u.output_tokens, 4u);
  EXPECT_EQ(u.cache_read_tokens, 0u);
  EXPECT_EQ(u.cache_creation_tokens, 0u);
}

// Sums past the 64-bit range must not wrap round to a small figure: the
// cost caps would then see a session as nearly free.
TEST(TokenUsageClaude, SumsBeyondTheCountRangeStayAtTheLargestCount) {
  test::TempDir tmp;
  const std::string max = std::to_string(UINT64_MAX);
  // Record a alone fills input and output. Record b adds 2 more to each of those and fills both
  // cache counts, so every sum must stop at UINT64_MAX.
  const auto p = tmp.write(
      "t.jsonl",
      "{\"type\":\"assistant\",\"message\":{\"id\":\"a\",\"usage\":{\"input_tokens\":" + max +
          ",\"output_tokens\":" + max + "}}}\n"
          "{\"type\":\"assistant\",\"message\":{\"id\":\"b\",\"usage\":{\"input_tokens\":2,\"output_tokens\":2,"
          "\"cache_read_input_tokens\":" + max + ",\"cache_creation_input_tokens\":" + max + "}}}\n");
  const SessionUsage u = read_ok(AgentKind::Claude, p);
  EXPECT_EQ(u.input_tokens, UINT64_MAX);
  EXPECT_EQ(u.output_tokens, UINT64_MAX);
  EXPECT_EQ(u.cache_read_tokens, UINT64_MAX);
  EXPECT_EQ(u.cache_creation_tokens, UINT64_MAX);
  // The last record's context is 2 + max + max, and that sum also stays at UINT64_MAX.
  EXPECT_EQ(u.context_tokens, std::optional<uint64_t>(UINT64_MAX));
}

TEST(TokenUsageCodex, NewestTokenCountGivesTotalsContextAndWindow) {
  const SessionUsage u = read_ok(AgentKind::Codex, test::transcript_fixture("codex/token_counts.jsonl"));
  EXPECT_EQ(u.model, std::optional<std::string>("gpt-5.1-codex-max"));
  EXPECT_EQ(u.input_tokens, 5000u);
  EXPECT_EQ(u.output_tokens, 300u);
  EXPECT_EQ(u.cache_read_tokens, 2000u);
  EXPECT_EQ(u.cache_creation_tokens, 0u);
  EXPECT_EQ(u.context_tokens, std::optional<uint64_t>(190000));
  // The transcript's window wins over the model's (272,000).
  EXPECT_EQ(u.context_window, std::optional<uint64_t>(200000));
  ASSERT_TRUE(u.context_percent);
  // 190000 of a 200000 window is 95 percent, past the 90 threshold, so the level is Warn90.
  EXPECT_FLOAT_EQ(*u.context_percent, 95.0f);
  EXPECT_EQ(u.level, UsageLevel::Warn90);
}

TEST(TokenUsageCodex, EventWithoutLastUsageMakesTheContextUnknown) {
  const SessionUsage u = read_ok(AgentKind::Codex, test::transcript_fixture("codex/missing_last_usage.jsonl"));
  EXPECT_EQ(u.input_tokens, 20u);
  EXPECT_EQ(u.output_tokens, 2u);
  EXPECT_EQ(u.cache_read_tokens, 5u);
  // The newest event has no last usage, so there is no context figure. Percent and level are
  // therefore unknown even though the window is known.
  EXPECT_FALSE(u.context_tokens);
  EXPECT_EQ(u.context_window, std::optional<uint64_t>(200000));  // an earlier event's window stays
  EXPECT_FALSE(u.context_percent);
  EXPECT_EQ(u.level, UsageLevel::Unknown);
}

TEST(TokenUsageCodex, NoTokenCountMeansZeroTokensAndUnknown) {
  const SessionUsage u = read_ok(AgentKind::Codex, test::transcript_fixture("codex/no_token_count.jsonl"));
  EXPECT_EQ(u.model, std::optional<std::string>("gpt-5-codex"));
  EXPECT_EQ(u.input_tokens, 0u);
  // With no token_count event, the window comes from the model name alone. The level stays Unknown
  // because there is no context figure.
  EXPECT_EQ(u.context_window, std::optional<uint64_t>(272000));
  EXPECT_EQ(u.level, UsageLevel::Unknown);
}

TEST(TokenUsageCodex, LevelThresholds) {
  struct TokenUsageCase {
    uint64_t last;
    uint64_t window;
    UsageLevel level;
  };
  // These cases sit on the boundaries. 180000/200000 is exactly 90 percent and gives Warn90, while
  // 179999 drops to Warn70. 140000 is exactly 70 percent and gives Warn70, while 139999 is Ok. A
  // window of 0 gives no percent, so the level is Unknown.
  const TokenUsageCase cases[] = {
      {190000, 200000, UsageLevel::Warn90}, {180000, 200000, UsageLevel::Warn90},
      {179999, 200000, UsageLevel::Warn70}, {140000, 200000, UsageLevel::Warn70},
      {139999, 200000, UsageLevel::Ok},     {5, 0, UsageLevel::Unknown},
  };
  for (const TokenUsageCase& c : cases) {
    test::TempDir tmp;
    // Builds a minimal token_count event with empty totals, a last usage holding only input
    // tokens, and the window under test.
    const auto p = tmp.write(
        "r.jsonl", "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"total_token_usage\":{},"
                   "\"last_token_usage\":{\"input_tokens\":" +
                       std::to_string(c.last) + "},\"model_context_window\":" + std::to_string(c.window) + "}}}\n");
    const SessionUsage u = read_ok(AgentKind::Codex, p);
    EXPECT_EQ(u.level, c.level) << c.last << "/" << c.window;
    EXPECT_EQ(u.context_percent.has_value(), c.window != 0);
  }
}

TEST(TokenUsage, EmptyTranscriptGivesNothing) {
  test::TempDir tmp;
  const auto p = tmp.write("e.jsonl", "");
  for (AgentKind a : {AgentKind::Claude, AgentKind::Codex}) {
    const SessionUsage u = read_ok(a, p);
    EXPECT_FALSE(u.model);
    EXPECT_EQ(u.input_tokens + u.output_tokens + u.cache_read_tokens + u.cache_creation_tokens, 0u);
    EXPECT_EQ(u.level, UsageLevel::Unknown);
  }
}

TEST(TokenUsage, OtherAgentsReportNothingWithoutTouchingFiles) {
  for (AgentKind a : {AgentKind::Pi, AgentKind::Goose, AgentKind::Hermes}) {
    // The path does not exist, so a success here shows these kinds never open it. The session id
    // in the result still comes from the reference.
    auto u = read_session_token_usage(a, test::transcript_ref("/nonexistent/never/opened", "p1"));
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->agent, a);
    EXPECT_EQ(u->session_id, "p1");
    EXPECT_FALSE(u->model);
    EXPECT_EQ(u->level, UsageLevel::Unknown);
  }
}

TEST(TokenUsage, MissingTranscriptFailsWithTheReadMessage) {
  auto u = read_session_token_usage(AgentKind::Codex, test::transcript_ref("/nonexistent/rollout.jsonl"));
  ASSERT_FALSE(u.ok());
  // message() names the agent kind and the path; to_string() adds the system error text after a
  // colon.
  EXPECT_EQ(u.error().message(), "could not read Codex session /nonexistent/rollout.jsonl");
  EXPECT_EQ(u.error().to_string(), "could not read Codex session /nonexistent/rollout.jsonl: No such file or directory");
}

// A read that fails after the open must not pass a fraction of the session
// off as all of it.
TEST(TokenUsage, ReadFailureAfterOpenIsAnError) {
  // The process's own memory file opens as a regular file whose first read
  // fails.
  if (!fs::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc";
  // The error must come back as the result rather than a SessionUsage built from zero lines read.
  auto u = read_session_token_usage(AgentKind::Claude, test::transcript_ref("/proc/self/mem"));
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().to_string(), "could not read Claude session /proc/self/mem: Input/output error");
}

TEST(TokenUsage, ADirectoryOrADeviceIsNotATranscript) {
  test::TempDir tmp;
  // A directory named like a transcript fails, and only message() is checked for it. The device
  // case below checks the full text, which ends in "not a regular file".
  fs::create_directories(tmp / "dir.jsonl");
  auto dir = read_session_token_usage(AgentKind::Claude, test::transcript_ref(tmp / "dir.jsonl"));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "could not read Claude session " + (tmp / "dir.jsonl").string());
  auto device = read_session_token_usage(AgentKind::Codex, test::transcript_ref("/dev/zero"));
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().to_string(), "could not read Codex session /dev/zero: not a regular file");
}

TEST(ContextWindow, ByModelName) {
  const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
      {"claude-opus-4-6[1m]", 1000000}, {"Claude-Sonnet-4-5", 200000}, {"CLAUDE-X[1M]", 1000000},
      {"gpt-5.1-codex-max", 272000},    {"gpt-5", 272000},             {"my-codex", 272000},
      {"o3", std::nullopt},             {"", std::nullopt},
  };
  // Matching ignores letter case, including in the bracketed 1m suffix that lifts a window to
  // 1000000. Names that no rule knows, and the empty name, give nullopt.
  for (const auto& [model, window] : cases) EXPECT_EQ(context_window_for_model(model), window) << model;
}

TEST(UsageLevelName, DisplayNames) {
  EXPECT_EQ(usage_level_name(UsageLevel::Ok), "Ok");
  EXPECT_EQ(usage_level_name(UsageLevel::Warn70), "Warn70");
  EXPECT_EQ(usage_level_name(UsageLevel::Warn90), "Warn90");
  EXPECT_EQ(usage_level_name(UsageLevel::Unknown), "Unknown");
  // A percent just under 70 is still Ok, and a missing percent is Unknown.
  EXPECT_EQ(usage_level_for_percent(69.9995f), UsageLevel::Ok);
  EXPECT_EQ(usage_level_for_percent(std::nullopt), UsageLevel::Unknown);
}

}  // namespace
}  // namespace qh
