#pragma once
// Reading an agent program's help text: which option flags it declares,
// and whether a flag's help line names a given value.

#include <map>
#include <string>
#include <string_view>

namespace qh {

// Flag text ("--output-format", "-p") to the trimmed help line that
// declares it, followed by "\n". Only option lines no deeper than the
// shallowest option line plus 4 count, and only the part of a line before
// its first double blank (the description) is scanned.
std::map<std::string, std::string> help_flag_index(std::string_view help);

// True when `token` occurs in `text` as a whole word, words being maximal
// runs of ASCII letters, digits, "_" and "-"; exact and case-sensitive.
bool help_text_has_token(std::string_view text, std::string_view token);

}  // namespace qh
