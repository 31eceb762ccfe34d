/*
 * Exercises the streaming limit detector: chunks of terminal output go through detect_usage_limit
 * with an explicit clock, and each test checks which chunks yield a LimitEvent and what it
 * carries. The detector keeps state between calls: an unfinished line in pending, whether a code
 * fence is open, recently typed input recorded by limit_detector_note_input, and the last event of
 * each kind in recent. Most cases therefore build a fresh detector and feed chunks in order. The
 * tests cover line splitting and skip rules, the unterminated rest, repeat suppression, echo of
 * typed input, confidence ranking, redaction and truncation of matched text, memory bounds, and
 * the one-shot detect_usage_limit_in_text.
 */
#include "limits/limit_detector.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "limits/terminal_escapes.h"

namespace qh {
namespace {

// A fixed clock, so detected_at_unix and the repeat and echo windows can be compared exactly.
constexpr uint64_t kLimitDetectorNow = 1767220000;

// Feeds the chunks one after another at the same clock and collects every
// event returned.
std::vector<LimitEvent> feed(LimitDetector& d, const std::vector<std::string>& chunks, uint64_t now = kLimitDetectorNow) {
  std::vector<LimitEvent> events;
  for (const std::string& c : chunks) {
    // Chunks that yield nothing are dropped, so the result's length counts events, not chunks.
    if (auto e = detect_usage_limit(d, c, now)) events.push_back(*e);
  }
  return events;
}

// Gives each call a fresh detector, so no fence, pending text or repeat window leaks between
// cases.
std::vector<LimitEvent> feed(AgentKind agent, const std::vector<std::string>& chunks) {
  LimitDetector d(agent);
  return feed(d, chunks);
}

TEST(LimitDetector, BuildsTheEventFromTheLine) {
  // The leading and trailing blanks, colour escapes and CRLF must all be gone from matched. The
  // pipe and the digits after it stay in matched, and resets_at_unix is read from those digits.
  auto events = feed(AgentKind::Claude, {"  \x1b[1;31mClaude AI usage limit reached|1767225600\x1b[0m  \r\n"});
  ASSERT_EQ(events.size(), 1u);
  const LimitEvent& e = events[0];
  EXPECT_EQ(e.agent, AgentKind::Claude);
  EXPECT_EQ(e.kind, LimitKind::UsageLimit);
  EXPECT_EQ(e.source, LimitSource::PtyPattern);
  EXPECT_EQ(e.confidence, LimitConfidence::High);
  EXPECT_EQ(e.resets_at_unix, 1767225600u);
  EXPECT_EQ(e.matched, "Claude AI usage limit reached|1767225600");
  EXPECT_EQ(e.detected_at_unix, kLimitDetectorNow);
}

TEST(LimitDetector, LineHandling) {
  const std::string limit = "Claude AI usage limit reached";
  struct LimitDetectorCase {
    const char* name;
    std::vector<std::string> chunks;
    size_t events;
    std::string matched;  // of the last event
  };
  // A lone carriage return inside a line is dropped, not treated as an overwrite. An erase-line
  // escape splits matched with a newline. An open fence, with or without a language or indent,
  // suppresses lines until it closes. Lines starting with quote, heading, diff or // markers are
  // skipped even after blanks or colour, but a single slash is kept. Unicode blanks such as the em
  // space and the no-break space are trimmed.
  const LimitDetectorCase cases[] = {
      {"crlf", {limit + "\r\n"}, 1, limit},
      {"several carriage returns at the end", {limit + "\r\r\r\n"}, 1, limit},
      {"stray carriage return deleted", {"Claude AI usage\r limit reached\n"}, 1, limit},
      {"inside a fence", {"```\n" + limit + "\n```\n"}, 0, ""},
      {"fence with a language", {"```text\n" + limit + "\n"}, 0, ""},
      {"after the fence closes", {"```\nx\n```\n" + limit + "\n"}, 1, limit},
      {"indented fence", {"   ```\n" + limit + "\n"}, 0, ""},
      {"quote", {"> " + limit + "\n"}, 0, ""},
      {"heading", {"# " + limit + "\n"}, 0, ""},
      {"diff added", {"+" + limit + "\n"}, 0, ""},
      {"diff removed", {"-" + limit + "\n"}, 0, ""},
      {"comment", {"// " + limit + "\n"}, 0, ""},
      {"indented quote", {" \t> " + limit + "\n"}, 0, ""},
      {"coloured quote", {"\x1b[2m> " + limit + "\x1b[0m\n"}, 0, ""},
      {"single slash", {"/ " + limit + "\n"}, 1, "/ " + limit},
      {"only escapes and blanks", {"\x1b[0m \x1b]0;title\x07 \n"}, 0, ""},
      {"title and charset escapes removed", {"\x1b]0;claude\x1b\\\x1b(B" + limit + "\x1b=\n"}, 1, limit},
      {"redraw inside a line", {"spinner\x1b[2K" + limit + "\n"}, 1, "spinner\n" + limit},
      {"two lines in one chunk, first skipped", {"> " + limit + "\n" + limit + "\n"}, 1, limit},
      {"unicode blanks trimmed", {"\xE2\x80\x83" + limit + "\xC2\xA0\n"}, 1, limit},
  };
  for (const LimitDetectorCase& c : cases) {
    auto events = feed(AgentKind::Claude, c.chunks);
    EXPECT_EQ(events.size(), c.events) << c.name;
    // The text check runs only when an event was both expected and produced, so the cases that
    // expect zero events skip it.
    if (!events.empty() && c.events) {
      EXPECT_EQ(events.back().matched, c.matched) << c.name;
    }
  }
}

// Each banner is cut at every byte and fed as two chunks, which must still give one event. The
// halves have to be joined through pending, and a rest already reported must not be reported again
// when the newline arrives.
TEST(LimitDetector, SplitAtEveryByteGivesExactlyOneEvent) {
  for (const std::string& banner : {std::string("Claude AI usage limit reached|1767225600\n"),
                                   std::string("Usage limit reached for this account, resets 5pm\n"),
                                   std::string("\x1b[31mrate limited\x1b[0m\r\n")}) {
    // k runs up to the size inclusive, so both an empty first chunk and an empty second chunk are
    // tried.
    for (size_t k = 0; k <= banner.size(); ++k) {
      auto events = feed(AgentKind::Claude, {banner.substr(0, k), banner.substr(k)});
      EXPECT_EQ(events.size(), 1u) << "split at " << k << " of " << banner;
    }
  }
}

TEST(LimitDetector, CharacterSplitAcrossChunksBecomesReplacement) {
  // The two bytes of é are split across chunks. The dangling lead byte must not rejoin its
  // continuation byte; it becomes U+FFFD, and matched must stay valid UTF-8.
  auto events = feed(AgentKind::Claude, {"Claude AI usage limit reached \xC3", "\xA9t\xC3\xA9\n"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].matched.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_TRUE(is_valid_utf8(events[0].matched));
}

TEST(LimitDetector, UnterminatedRest) {
  struct LimitDetectorCase {
    const char* name;
    AgentKind agent;
    std::string chunk;
    size_t events;
  };
  // A rest without a newline fires only on a high signature of the agent, and only when it is at
  // least 20 characters after trimming. Example: "rate limit exceeded" is 19 characters, but é
  // plus " resource_exhausted" is 20 characters in 21 bytes. Only the text after the last redraw
  // counts. Colour inside the signature is stripped first. Skip rules do not apply to a rest.
  // Medium literals never fire a rest, and an agent with no high signatures gets no rest events.
  const LimitDetectorCase cases[] = {
      {"high signature in a prompt", AgentKind::Codex, "You've hit your usage limit. Try again at 5pm. > ", 1},
      // Exactly 20 characters.
      {"twenty characters", AgentKind::Claude, "5-hour limit reached", 1},
      {"nineteen characters", AgentKind::OpenCode, "rate limit exceeded", 0},
      {"twenty with padding trimmed", AgentKind::OpenCode, "   rate limit exceeded ", 0},
      // Characters are counted, not bytes.
      {"nineteen characters in twenty bytes", AgentKind::Agy, "\xC3\xA9resource_exhausted", 0},
      {"twenty characters in twenty-one bytes", AgentKind::Agy, "\xC3\xA9 resource_exhausted", 1},
      {"medium signature only", AgentKind::Claude, "Usage limit reached for this account", 0},
      {"an agent's own medium signature", AgentKind::Muse, "Error: [rate_limit_exceeded] slow down", 0},
      {"high row earlier in the table than the medium text before it", AgentKind::Pi,
       "rate limited: retry failed after 3 attempts (429)", 1},
      {"redraw leaves a short rest", AgentKind::Codex, "You've hit your usage limit\x1b[2Kshort", 0},
      {"only the text after the last redraw", AgentKind::Codex, "noise\x1b[1Gyou've hit your usage limit, wait", 1},
      {"skip rules do not apply to the rest", AgentKind::Claude, "> Claude AI usage limit reached", 1},
      {"high signature broken by colour", AgentKind::Claude, "5-hour \x1b[1mlimit\x1b[0m reached, waiting", 1},
      {"high signature after a long stretch of other words", AgentKind::Codex,
       std::string(3000, 'w') + " you've hit your usage limit", 1},
      {"medium literals only, in a long rest", AgentKind::Claude, std::string(3000, 'w') + " rate limited (429)", 0},
      {"an agent without high signatures", AgentKind::Hermes, "You've hit your usage limit, rate limited", 0},
  };
  for (const LimitDetectorCase& c : cases) {
    auto events = feed(c.agent, {c.chunk});
    EXPECT_EQ(events.size(), c.events) << c.name;
  }
}

// The fence opened in the first chunk stays open across calls and also blocks the read of the
// rest.
TEST(LimitDetector, RestInsideAFenceIsNotRead) {
  LimitDetector d(AgentKind::Claude);
  EXPECT_TRUE(feed(d, {"```\n", "Claude AI usage limit reached"}).empty());
  EXPECT_TRUE(d.in_fence);
}

// The rest fires at once. When the same line is completed in the next call with more text and a
// newline, no event follows and pending is cleared.
TEST(LimitDetector, RestEventCarriesItsResetTimeAndTheLineIsNotReportedAgain) {
  LimitDetector d(AgentKind::Claude);
  auto first = detect_usage_limit(d, "Claude AI usage limit reached|1767225600", kLimitDetectorNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->resets_at_unix, 1767225600u);
  EXPECT_FALSE(detect_usage_limit(d, " (press enter)\n", kLimitDetectorNow + 1));
  EXPECT_TRUE(d.pending.empty());
}

TEST(LimitDetector, RepeatWindow) {
  const std::string high = "Claude AI usage limit reached\n";
  const std::string medium = "Usage limit reached\n";
  struct Step {
    std::string chunk;
    uint64_t at;
    bool event;
  };
  struct LimitDetectorCase {
    const char* name;
    std::vector<Step> steps;
  };
  // A repeat of a kind is suppressed within 60 seconds of the last emitted event of that kind;
  // suppressed lines do not restart the window. A clock that moves back counts as inside the
  // window. A high event after a medium one of the same kind is emitted, but not the reverse. A
  // different kind never counts as a repeat.
  const LimitDetectorCase cases[] = {
      {"59 seconds later", {{high, 1000, true}, {high, 1059, false}}},
      {"60 seconds later", {{high, 1000, true}, {high, 1060, true}}},
      {"clock went back", {{high, 1000, true}, {high, 900, false}, {high, 1059, false}, {high, 1060, true}}},
      {"medium then high", {{medium, 1000, true}, {high, 1001, true}, {medium, 1002, false}}},
      {"high then medium", {{high, 1000, true}, {medium, 1001, false}}},
      {"another kind is not a repeat", {{high, 1000, true}, {"rate limited\n", 1001, true}}},
      {"suppressed lines do not extend the window", {{high, 1000, true}, {high, 1030, false}, {high, 1060, true}}},
  };
  for (const LimitDetectorCase& c : cases) {
    LimitDetector d(AgentKind::Claude);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto e = detect_usage_limit(d, c.steps[i].chunk, c.steps[i].at);
      EXPECT_EQ(e.has_value(), c.steps[i].event) << c.name << " step " << i;
    }
  }
}

// What was typed into the agent comes back in its output (the terminal's
// echo, the agent's own); that is no limit, for a while after the typing.
TEST(LimitDetector, EchoOfRecentlyTypedInput) {
  struct Case {
    const char* name;
    std::string typed;
    std::string output;
    uint64_t later;  // seconds between the last key and the output
    std::optional<LimitKind> event;
  };
  // Echo suppression lasts under ten seconds after the typing: 9 is suppressed and 10 fires. Typed
  // text is edited the way a line editor would edit it: Backspace and Ctrl-H delete, and paste
  // brackets and arrow escapes are dropped. Text erased with Ctrl-U still counts as typed. Output
  // that says more than the typed text, or that only partly matches it, still fires.
  const Case cases[] = {
      {"terminal echo", "rate limited\r", "rate limited\r\n", 0, std::nullopt},
      {"the agent repeating it", "rate limited\r", "echo: rate limited\n", 1, std::nullopt},
      {"in a box of the agent's", "rate limited", "\x1b[2m\xE2\x94\x82\x1b[0m rate limited \xE2\x94\x82\n", 0,
       std::nullopt},
      {"while typing, without a line end", "Claude AI usage limit reached", "Claude AI usage limit reached", 0,
       std::nullopt},
      {"nine seconds later", "rate limited\r", "rate limited\n", 9, std::nullopt},
      {"ten seconds later", "rate limited\r", "rate limited\n", 10, LimitKind::RateLimit},
      {"a banner the user did not type", "rate limited\r", "Claude AI usage limit reached|1767225600\n", 0,
       LimitKind::UsageLimit},
      {"a limit beside the echo", "rate limited\r", "rate limited: HTTP 429\n", 0, LimitKind::RateLimit},
      {"taken back with Backspace", "rate limx\x7fited\r", "rate limited\n", 0, std::nullopt},
      {"and with Ctrl-H", "rate limx\bited\r", "rate limited\n", 0, std::nullopt},
      {"a bracketed paste", "\x1b[200~rate limited\x1b[201~\r", "rate limited\n", 0, std::nullopt},
      {"arrow keys between the words", "rate\x1b[D\x1b[C limited\r", "rate limited\n", 0, std::nullopt},
      {"erased with Ctrl-U, still typed", "rate limited\x15hello\r", "rate limited\n", 0, std::nullopt},
      {"only part of it typed", "limited\r", "rate limited\n", 0, LimitKind::RateLimit},
  };
  for (const Case& c : cases) {
    LimitDetector d(AgentKind::Claude);
    limit_detector_note_input(d, c.typed, kLimitDetectorNow);
    const auto e = detect_usage_limit(d, c.output, kLimitDetectorNow + c.later);
    // Folds "no event" and "event of kind K" into one optional so a single comparison checks both.
    EXPECT_EQ(e ? std::optional<LimitKind>(e->kind) : std::nullopt, c.event) << c.name;
    if (e) {
      // matched must be the whole output line with escapes stripped and blanks trimmed, box
      // characters and all.
      EXPECT_EQ(e->matched, trim(strip_terminal_escapes(c.output))) << c.name;
    }
  }
}

// Typed lines are kept within bounds: the oldest go, and a long line keeps
// its end.
TEST(LimitDetector, TypedInputStaysBounded) {
  LimitDetector d(AgentKind::Claude);
  // Three times the line cap of completed lines must leave at most the cap.
  for (size_t i = 0; i < 3 * kLimitTypedMaxLines; ++i) limit_detector_note_input(d, "line\r", kLimitDetectorNow);
  EXPECT_LE(d.typed.size(), kLimitTypedMaxLines);
  // This single unterminated line is three times the byte cap. The stored text must keep its end,
  // so the output at 231 is still recognised as echo.
  limit_detector_note_input(d, std::string(3 * kLimitTypedMaxBytes, 'x') + "rate limited", kLimitDetectorNow);
  EXPECT_LE(d.typed.back().text.size(), kLimitTypedMaxBytes);
  EXPECT_FALSE(detect_usage_limit(d, "rate limited\n", kLimitDetectorNow).has_value());
}

TEST(LimitDetector, LastEventOfTheHighestConfidenceWinsAndAllAreRecorded) {
  LimitDetector d(AgentKind::Claude);
  // Four lines give four candidates. The returned one is the last among those of the highest
  // confidence, the Claude usage banner. Every kind seen is still stored in recent, indexed by its
  // enum value.
  auto e = detect_usage_limit(d, "rate limited\nClaude AI usage limit reached\nquota exceeded\ntoken expired\n", kLimitDetectorNow);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, LimitKind::UsageLimit);
  for (LimitKind k : {LimitKind::RateLimit, LimitKind::UsageLimit, LimitKind::QuotaExhausted, LimitKind::AuthExpired}) {
    EXPECT_TRUE(d.recent[static_cast<size_t>(k)].has_value()) << limit_kind_name(k);
  }
  EXPECT_FALSE(d.recent[static_cast<size_t>(LimitKind::ContextFull)].has_value());

  LimitDetector d2(AgentKind::Hermes);
  // Hermes has no high signatures, so both lines are medium and the later one, quota exceeded,
  // wins.
  e = detect_usage_limit(d2, "rate limited\nquota exceeded\n", kLimitDetectorNow);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, LimitKind::QuotaExhausted);
}

TEST(LimitDetector, MatchedIsRedactedThenCut) {
  // The key straddles byte 300 of the line: redaction comes first, so no
  // part of it survives the cut.
  const std::string line = "Claude AI usage limit reached " + std::string(260, 'a') + " sk-abcdefghijklmnop_1234567890";
  // The prefix "Claude AI usage limit reached " is 30 bytes and is followed by 260 'a' and a
  // space. The key therefore starts at byte 291 and crosses byte 300.
  auto events = feed(AgentKind::Claude, {line + "\n"});
  ASSERT_EQ(events.size(), 1u);
  const std::string& m = events[0].matched;
  EXPECT_EQ(m.find("sk-"), std::string::npos) << m;
  EXPECT_TRUE(m.ends_with(kTruncationMarker));
  // The cut keeps at most 300 bytes of the line, followed by the truncation marker.
  EXPECT_LE(m.size(), 300 + kTruncationMarker.size());

  // Two-byte characters from byte 31 on, so that byte 300 is inside one.
  std::string wide = "Claude AI usage limit reached x";
  while (wide.size() < 1000) wide += "\xC3\xA9";
  events = feed(AgentKind::Claude, {wide + "\n"});
  ASSERT_EQ(events.size(), 1u);
  // The two-byte characters start at byte 31, so they end at bytes 299, 301 and so on. utf8_prefix
  // backs off to the 299-byte boundary rather than splitting é.
  EXPECT_EQ(events[0].matched, std::string(utf8_prefix(wide, 300)) + std::string(kTruncationMarker));
  EXPECT_LT(utf8_prefix(wide, 300).size(), 300u);

  const std::string exact = "Claude AI usage limit reached " + std::string(270, 'b');
  ASSERT_EQ(exact.size(), 300u);
  // A line of exactly 300 bytes is kept whole, with no marker.
  events = feed(AgentKind::Claude, {exact + "\n"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].matched, exact);
}

TEST(LimitDetector, BadInputIsDataAndMemoryStaysBounded) {
  LimitDetector d(AgentKind::Claude);
  std::string junk;
  // 4096 bytes made by a formula, with every newline byte replaced by NUL so that no line ever
  // completes and everything piles into pending.
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 37 + 11) % 256 == '\n' ? 0 : (i * 37 + 11) % 256);
  for (int i = 0; i < 300; ++i) {
    EXPECT_FALSE(detect_usage_limit(d, junk, kLimitDetectorNow).has_value());
    EXPECT_LE(d.pending.size(), kLimitPendingMaxBytes);
    EXPECT_TRUE(is_valid_utf8(d.pending));
  }
  // One huge chunk without a newline, then the end of a limit line.
  const std::string huge = std::string(1 << 20, '\0') + "\xE2\x82\xAC";
  // A megabyte of NUL followed by a three-byte character: pending keeps only the tail, up to its
  // cap, and that tail still ends with the whole character.
  detect_usage_limit(d, huge, kLimitDetectorNow);
  EXPECT_LE(d.pending.size(), kLimitPendingMaxBytes);
  EXPECT_TRUE(d.pending.ends_with("\xE2\x82\xAC"));
  // A cut that lands inside a character moves forward to the next one.
  d.pending.clear();
  std::string euros;
  while (euros.size() < kLimitPendingMaxBytes + 10) euros += "\xE2\x82\xAC";
  euros += "x";
  // The cut lands inside a three-byte character and must move forward to the next boundary,
  // leaving pending valid UTF-8.
  detect_usage_limit(d, euros, kLimitDetectorNow);
  EXPECT_LE(d.pending.size(), kLimitPendingMaxBytes);
  EXPECT_TRUE(is_valid_utf8(d.pending));
  // The kept rest prefixes this line. The limit text is still found when the newline arrives, and
  // the completed line empties pending.
  auto e = detect_usage_limit(d, " Claude AI usage limit reached\n", kLimitDetectorNow);
  ASSERT_TRUE(e);
  EXPECT_TRUE(d.pending.empty());
}

// A line longer than the kept rest loses its start; what remains is read as
// it is, even when the cut fell inside a window title that would otherwise
// have been stripped whole.
TEST(LimitDetector, TheKeptRestOfALongLineIsReadAsItIs) {
  // The title is more than twice the pending cap, so the start of the OSC escape is lost. The kept
  // 'a's and " rate limited" are then read as plain text when the newline arrives.
  const std::string title = "\x1b]0;" + std::string(2 * kLimitPendingMaxBytes, 'a') + " rate limited\x07";
  EXPECT_EQ(feed(AgentKind::Claude, {title, "\n"}).size(), 1u);
  // Whole, the title is stripped and the line says nothing.
  EXPECT_TRUE(feed(AgentKind::Claude, {"\x1b]0;short title rate limited\x07", "\n"}).empty());
}

TEST(LimitDetector, WholeTextOnce) {
  // The high banner is on the last line, which has no newline.
  auto e = detect_usage_limit_in_text(AgentKind::Codex, "working...\nYou've hit your usage limit, resets 1767225600",
                                      kLimitDetectorNow);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, LimitKind::UsageLimit);
  EXPECT_EQ(e->confidence, LimitConfidence::High);
  // A medium line at the very end counts as a complete line.
  e = detect_usage_limit_in_text(AgentKind::Codex, "stop: rate limited", kLimitDetectorNow);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->confidence, LimitConfidence::Medium);
  // Text with no signature gives no event.
  EXPECT_FALSE(detect_usage_limit_in_text(AgentKind::Codex, "all good\n", kLimitDetectorNow));
}

}  // namespace
}  // namespace qh
