#include "limits/limit_line_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "limits/limit_signatures.h"
#include "limits/terminal_escapes.h"

namespace qh {
namespace {

// What the detector reads of a line: carriage returns deleted, escapes
// stripped, blanks trimmed.
std::string filter_test_read_as_detector(std::string_view raw) {
  std::string line;
  for (char c : raw) {
    if (c != '\r') line.push_back(c);
  }
  return std::string(trim(strip_terminal_escapes(utf8_lossy(line))));
}

// The lines of `text` (without their line feeds) that the filter flags.
std::vector<bool> filter_test_flagged_lines(const LimitLineFilter& filter, const std::string& text) {
  std::vector<bool> flagged(1, false);
  size_t line = 0;
  const char* pos = text.data();
  const char* const end = pos + text.size();
  uint8_t node = 0;
  size_t counted = 0;  // bytes whose line feeds are counted into `line`
  while (pos < end) {
    const char* at = filter.find(node, pos, end);
    if (at == end) break;
    for (; counted < static_cast<size_t>(at - text.data()); ++counted) {
      if (text[counted] == '\n') flagged.push_back(false), ++line;
    }
    flagged[line] = true;
    const size_t nl = text.find('\n', static_cast<size_t>(at - text.data()));
    if (nl == std::string::npos) break;
    pos = text.data() + nl + 1;
    node = 0;
  }
  for (; counted < text.size(); ++counted) {
    if (text[counted] == '\n') flagged.push_back(false);
  }
  return flagged;
}

// Pieces of agent output: limit texts, words, escapes of every shape the
// stripping knows and some it does not, carriage returns, fences, and the
// two characters outside ASCII that case folding pairs with "k" and "s".
const std::vector<std::string> kFilterTestPieces = {
    "Claude AI usage limit reached",
    "5-hour limit reached",
    "You've hit your weekly limit",
    "rate limited",
    "RATE LIMIT",
    "quota exceeded",
    "request failed (429), retrying",
    "HTTP/1.1 429 Too Many Requests",
    "please log in again",
    "Authentication required",
    "token has expired",
    "401: Unauthorized",
    "retry failed after 3 attempts: 429",
    "insufficient_quota",
    "RESOURCE_EXHAUSTED",
    "maximum context length is 8192 tokens",
    "Insufficient balance. Please add credits",
    "[rate_limit_exceeded]",
    "used all available credits or reached its monthly spending limit",
    "reached your free grok build usage limit",
    "exceeded your premium request allowance",
    // A long s, a Kelvin sign.
    "u\xC5\xBF"
    "age limit reached",
    "to\xE2\x84\xAA"
    "en expired",
    "the agent reads file src main cpp",
    "limit rate token context model",
    "```",
    "```python",
    "`",
    " ",
    "  ",
    "\t",
    "\r",
    "\x1b[32m",
    "\x1b[0m",
    "\x1b[2K",
    "\x1b[1G",
    "\x1b[?25l",
    "\x1b[10;4H",
    "\x1b]0;title\x07",
    "\x1b]2;rate limit\x1b\\",
    "\x1b(B",
    "\x1b)0",
    "\x1b=",
    "\x1b>",
    "\x1b",
    "\x1b[",
    "\x1b]0;unfinished",
    "\x1b\r[1m",
    "\x1bZ",
    "\x1b[200~",
    "> ",
    "# ",
    "\xC3\xA9",
    "\xFF",
};

// Breaks a limit text apart with an escape or a carriage return.
std::string filter_test_split_inside(std::mt19937& rng, const std::string& piece) {
  if (piece.size() < 2) return piece;
  static const std::vector<std::string> breaks = {"\x1b[1m", "\r", "\x1b[2K", "\x1b(B", "\x1b]0;t\x07", "\x1bZ"};
  const size_t at = 1 + rng() % (piece.size() - 1);
  return piece.substr(0, at) + breaks[rng() % breaks.size()] + piece.substr(at);
}

// A line the filter passes over holds nothing the detector acts on: no
// signature of the agent, no fence. Lines of random pieces, each agent, the
// output long enough to be read as two halves as well as short.
TEST(LimitLineFilter, NeverPassesOverALineTheDetectorWouldRead) {
  std::mt19937 rng(20240611);
  size_t passed_over = 0;
  size_t flagged_total = 0;
  for (AgentKind agent : kAllAgents) {
    const LimitLineFilter& filter = limit_line_filter(agent);
    for (int round = 0; round < 40; ++round) {
      std::vector<std::string> lines;
      std::string text;
      const int count = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < count; ++i) {
        std::string line;
        const int parts = static_cast<int>(rng() % 6);
        for (int j = 0; j < parts; ++j) {
          std::string piece = kFilterTestPieces[rng() % kFilterTestPieces.size()];
          if (rng() % 4 == 0) piece = filter_test_split_inside(rng, piece);
          line += piece;
        }
        lines.push_back(line);
        text += line + "\n";
      }
      const std::vector<bool> flagged = filter_test_flagged_lines(filter, text);
      ASSERT_EQ(flagged.size(), lines.size() + 1);
      for (size_t i = 0; i < lines.size(); ++i) {
        if (flagged[i]) {
          ++flagged_total;
          continue;
        }
        ++passed_over;
        const std::string read = filter_test_read_as_detector(lines[i]);
        EXPECT_EQ(match_limit_signature(agent, read), nullptr)
            << agent_kind_name(agent) << ": " << escape_control_chars(lines[i]);
        EXPECT_EQ(read.find("```"), std::string::npos) << escape_control_chars(lines[i]);
      }
    }
  }
  // The look is worth having only if it passes over lines, and real only
  // if it flags some.
  EXPECT_GT(passed_over, 1000u);
  EXPECT_GT(flagged_total, 1000u);
}

TEST(LimitLineFilter, FlagsTheLineOfEachSignatureWhateverItsCase) {
  const struct {
    AgentKind agent;
    std::string line;
  } cases[] = {
      {AgentKind::Claude, "CLAUDE AI USAGE LIMIT REACHED"},
      {AgentKind::Claude, "\x1b[1mrate \x1b[0mlimi\rted"},
      {AgentKind::Codex, "You've Hit Your usage limit"},
      {AgentKind::Pi, "Retry failed after 3 attempts (429)"},
      {AgentKind::Hermes, "Quota Exceeded"},
      {AgentKind::Claude, "\x1b[2m```\x1b[0m"},
  };
  for (const auto& c : cases) {
    uint8_t node = 0;
    const std::string text = c.line + "\n";
    EXPECT_NE(limit_line_filter(c.agent).find(node, text.data(), text.data() + text.size()), text.data() + text.size())
        << escape_control_chars(c.line);
  }
  // Ordinary output, and escapes the filter can step over, are passed over.
  uint8_t node = 0;
  const std::string plain =
      "\x1b[32mthe agent reads file src main cpp\x1b[0m\r\n\x1b]0;claude\x07"
      "building\x1b(B\n";
  EXPECT_EQ(limit_line_filter(AgentKind::Claude).find(node, plain.data(), plain.data() + plain.size()),
            plain.data() + plain.size());
}

// A literal that runs on from one piece of output into the next is still
// found: the state is carried.
TEST(LimitLineFilter, CarriesItsStateFromOnePieceToTheNext) {
  const LimitLineFilter& filter = limit_line_filter(AgentKind::Claude);
  const std::string second = "eeded and more";
  // Short, and long enough to be read as two halves.
  for (const std::string& first :
       {std::string("quota exc"), std::string(400, 'a') + "\n" + std::string(400, 'b') + "\nquota exc"}) {
    uint8_t node = 0;
    EXPECT_EQ(filter.find(node, first.data(), first.data() + first.size()), first.data() + first.size());
    EXPECT_NE(node, 0);
    EXPECT_NE(filter.find(node, second.data(), second.data() + second.size()), second.data() + second.size());
  }
}

}  // namespace
}  // namespace qh
