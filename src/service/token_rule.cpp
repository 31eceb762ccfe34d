/*
 * Walks the trimmed token one UTF-8 character at a time and answers true at the first valid
 * Unicode space code point.
 */
#include "service/token_rule.h"

#include "core/text.h"

namespace qh {

bool token_holds_inner_white_space(std::string_view token) {
  const std::string_view inner = trim(token);
  for (size_t i = 0; i < inner.size();) {
    const Utf8Char c = utf8_char_at(inner, i);
    if (c.valid && is_unicode_space(c.code_point)) return true;
    i += c.size;
  }
  return false;
}

}  // namespace qh
