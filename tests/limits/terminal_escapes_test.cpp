/*
 * Checks strip_terminal_escapes against a table of inputs and expected outputs. Colour, private
 * mode, title and character set sequences are removed, and each cursor move or erase becomes one
 * newline. Escapes it does not know, a lone escape at the end and an unterminated title are kept
 * byte for byte, and invalid bytes next to removed sequences pass through.
 */
#include "limits/terminal_escapes.h"

#include <gtest/gtest.h>

#include <string>

namespace qh {
namespace {

TEST(StripTerminalEscapes, Table) {
  struct TerminalEscapesCase {
    const char* name;
    std::string in;
    std::string out;
  };
  // A redraw inside a title goes away with the title and adds no newline, so titles are removed
  // whole before redraws are considered.
  const TerminalEscapesCase cases[] = {
      {"no escape", "plain \xC3\xA9 text\r", "plain \xC3\xA9 text\r"},
      {"colours", "\x1b[1;31mred\x1b[0m", "red"},
      {"redraws become newlines", "a\x1b[2Kb\x1b[1Gc\x1b[10;4Hd\x1b[Je\x1b[5ff", "a\nb\nc\nd\ne\nf"},
      {"private modes", "\x1b[?25lhidden\x1b[?25h", "hidden"},
      {"title with bell", "\x1b]0;my title\x07text", "text"},
      {"title with string terminator", "\x1b]2;t\xC3\xA9\x1b\\text", "text"},
      {"redraw inside a title", "\x1b]0;a\x1b[2Kb\x07z", "z"},
      {"character sets and keypad", "\x1b(Ba\x1b)0b\x1b=c\x1b>d", "abcd"},
      {"unknown escape kept", "a\x1b" "Zb", "a\x1b" "Zb"},
      {"lone escape at the end kept", "abc\x1b", "abc\x1b"},
      {"unfinished title kept", "\x1b]0;title", "\x1b]0;title"},
      {"invalid bytes around escapes", "\xFF\x1b[31m\xFE", "\xFF\xFE"},
  };
  for (const TerminalEscapesCase& c : cases) EXPECT_EQ(strip_terminal_escapes(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace qh
