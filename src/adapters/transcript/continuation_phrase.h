#pragma once
// Short replies that only tell an agent to carry on ("ok", "continue!"),
// which say nothing about the task itself.

#include <string_view>

namespace qh {

// Trimmed, with trailing white space, "!" and "." removed and ASCII letters
// lowered, the text is exactly one of: ok, yes, okay, go on, do it, proceed,
// continue, carry on, keep going. An empty result is not one.
bool is_continuation_phrase(std::string_view text);

}  // namespace qh
