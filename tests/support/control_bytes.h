#pragma once
// Control characters in tests: a hostile program's words and the form a
// message shows them in, and what must never reach a terminal in a program's
// output, looked for byte by byte rather than through the control-character
// rule the program itself uses: C0 controls other than the line feed that
// ends a line, DEL, C1 controls in UTF-8 (c2 80 to c2 9f), and bytes that are
// not UTF-8 (a lone C1 byte among them).

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/text.h"

namespace qh::test {

// What a hostile program may say where quillhart passes its words on: a
// tab, a carriage return, a colour, a terminal title ended by a bell and
// trailing blanks; a line of blanks; and a last line that clears the
// terminal's line. The tab, the trailing blanks and the blank line are what
// an error line's own escaping (which keeps tabs and line feeds) lets
// through, so a place that shows the text without the rule for a child's
// lines shows them.
inline const std::string kHostileChildText =
    "fatal:\t\r\x1b[31mred\x1b[0m \x1b]0;title\x07 done  \n \nhint: \x1b[2Kagain\n";
// The same as escape_control_chars_by_line shows it: each line without its
// trailing white space, the blank line left out, every control character
// (the tab too) written out as text.
inline const std::string kHostileChildTextShown =
    "fatal:\\u{9}\\u{d}\\u{1b}[31mred\\u{1b}[0m \\u{1b}]0;title\\u{7} done\nhint: \\u{1b}[2Kagain";

// Each offending byte as " <hex>@<offset>", and " invalid-utf8" when the text
// is not UTF-8; empty when the text is clean.
inline std::string stray_control_bytes(std::string_view text) {
  std::string found;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const bool c1 = b == 0xC2 && next >= 0x80 && next <= 0x9F;
    if ((b < 0x20 && b != '\n') || b == 0x7F || c1) found += fmt::format(" {:02x}@{}", b, i);
  }
  if (!is_valid_utf8(text)) found += " invalid-utf8";
  return found;
}

}  // namespace qh::test
