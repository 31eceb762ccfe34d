#pragma once

#include <string>
#include <string_view>

namespace qh {

// `text` with every redraw sequence (cursor moves and erasures: ESC "[" ...
// G, H, f, J or K) replaced by "\n", then every other terminal escape
// (control sequences, operating-system commands, character-set choices,
// keypad modes) removed. A text without an ESC byte comes back unchanged.
std::string strip_terminal_escapes(std::string_view text);

}  // namespace qh
