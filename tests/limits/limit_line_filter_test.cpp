#include "limits/limit_line_filter.h"

#include <gtest/gtest.h>

#include <cctype>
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
  LimitFilterState node{};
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
    node = LimitFilterState{};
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
    LimitFilterState node{};
    const std::string text = c.line + "\n";
    EXPECT_NE(limit_line_filter(c.agent).find(node, text.data(), text.data() + text.size()), text.data() + text.size())
        << escape_control_chars(c.line);
  }
  // Ordinary output, and escapes the filter can step over, are passed over.
  LimitFilterState node{};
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
    LimitFilterState node{};
    EXPECT_EQ(filter.find(node, first.data(), first.data() + first.size()), first.data() + first.size());
    EXPECT_NE(node, LimitFilterState{});
    EXPECT_NE(filter.find(node, second.data(), second.data() + second.size()), second.data() + second.size());
  }
}

// Whether `cut` falls inside an escape sequence of `text` (after its ESC,
// up to its last byte): the filter reads the line of an escape it sees cut
// off.
bool filter_test_cut_inside_escape(const std::string& text, size_t cut) {
  const size_t esc = cut == 0 ? std::string::npos : text.rfind('\x1b', cut - 1);
  if (esc == std::string::npos) return false;
  size_t last = esc + 1;
  if (last < text.size() && text[last] == ']') {
    last = text.find('\x07', last);
  } else if (last < text.size() && text[last] == '[') {
    while (last < text.size() && !std::isalpha(static_cast<unsigned char>(text[last]))) ++last;
  }
  return last == std::string::npos || cut <= last;
}

// Where a literal falls in the output makes no difference: at its start or
// end, in a line long enough to be looked at sixteen bytes at a time or too
// short for that, whatever its letter case, broken by escapes or carriage
// returns, or cut in two between one piece of output and the next. Escapes
// at either end of a line are stepped over; a literal inside an escape is
// not one.
TEST(LimitLineFilter, FlagsALineWhereverItsLiteralFallsAndTheOutputIsCut) {
  const struct {
    std::string line;
    bool flagged;
  } cases[] = {
      {"rate limit", true},
      {"RATE LIMIT", true},
      {"Quota ExCeeded", true},
      {"the agent reads file src main cpp and then hits a rate limit", true},
      {"the agent reads file src main cpp and then HITS A RATE LIMIT and retries later", true},
      {"rate limit at the start of a line long enough for blocks", true},
      {"\x1b[33mUsage limit reached, resets 5pm\x1b[0m", true},
      {"\x1b[1mrate \x1b[0mlimi\rted and more words after it", true},
      {"words before rate\x1b[2m limit\x1b[0m", true},
      {"words before rate\r limit", true},
      {"request failed (429), retrying", true},
      {"\x1b[2m```\x1b[0m", true},
      {"```python", true},
      // A redraw splits the literal as the line feed it becomes does.
      {"the agent reads rate\x1b[2K limit in two lines", false},
      {"\x1b]0;rate limit\x07the agent reads file src main cpp", false},
      {"\x1b[32mthe agent reads file src main cpp and writes tests\x1b[0m", false},
      {"\x1b[32m\x1b[1mthe agent reads file src main cpp\x1b[0m\r", false},
      {"the agent reads file src main cpp and writes tests for parser config", false},
      {"rat limit quota exceede hit you", false},
      {"", false},
      // An escape the filter cannot step over: the line is read.
      {"the agent reads file src main cpp \x1bZ and writes tests", true},
      // Escapes inside a literal's first bytes, after text long enough for
      // blocks: the literal runs on across them.
      {"the agent reads file src main cpp and then ra\x1b[1mte limit", true},
      {"the agent reads file src main cpp and then r\x1b[1ma\x1b[0mte limit", true},
      {"the agent reads file src main cpp and then q\ruota exceeded", true},
      {"the agent reads file src main cpp: quota\x1b[1m \x1b[0mexceeded, and more words after it", true},
      {"the agent reads file src main cpp and writes tests for rate \x1b[1m\x1b[0m\x1b[2mlimit", true},
      // Colour inside a line that holds no literal, and a literal's first
      // bytes that break off after an escape.
      {"the \x1b[1magent\x1b[0m reads \x1b[36mfile src main cpp\x1b[0m and writes \x1b[2mtests\x1b[0m", false},
      {"the agent reads file src main cpp and then rat\x1b[1mher limits", false},
      {"the agent reads file src main cpp and then rate\x1b[1m\x1b[2K limit", false},
      // Anchors that come to nothing, many in a line, then a literal.
      {"rat lim quo aut exp una log hit 42 `` rat lim quo aut exp una log hit, then rate limit", true},
      {"rat lim quo aut exp una log hit 42 `` rat lim quo aut exp una log hit and nothing else", false},
  };
  const LimitLineFilter& filter = limit_line_filter(AgentKind::Claude);
  const std::string plain = "\x1b[2mthe agent reads file src main cpp and writes tests\x1b[0m\n";
  for (const auto& c : cases) {
    // Alone, after a line, after enough lines to shift it through a block;
    // with and without its line feed.
    for (const std::string& before : {std::string(), plain, plain + "x\n" + plain}) {
      for (const bool ended : {true, false}) {
        const std::string text = before + c.line + (ended ? "\n" : "");
        // Every place the output can be cut in two, and not cut at all.
        for (size_t cut = 0; cut <= text.size(); ++cut) {
          LimitFilterState node{};
          const char* const begin = text.data();
          const char* at = filter.find(node, begin, begin + cut);
          if (at == begin + cut) at = filter.find(node, begin + cut, begin + text.size());
          const bool flagged = at != begin + text.size();
          const bool cut_escape = filter_test_cut_inside_escape(text, cut);
          if (c.flagged || !cut_escape) {
            EXPECT_EQ(flagged, c.flagged) << escape_control_chars(text) << " cut at " << cut;
          }
          if (flagged && !cut_escape) {
            EXPECT_GE(static_cast<size_t>(at - begin), before.size()) << escape_control_chars(text) << " cut at " << cut;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qh
