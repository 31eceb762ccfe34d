/*
 * Parses an unsigned 64-bit decimal number, accepting one leading plus sign and rejecting any
 * other character.
 */
#include "core/decimal_parse.h"

namespace qh {

Result<uint64_t> parse_u64_decimal_or_error(std::string_view text) {
  if (text.empty()) return AppError("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return AppError("invalid digit found in string");
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return AppError("invalid digit found in string");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Overflow is only recorded, so the loop still checks every later byte:
    // "99999999999999999999x" reports the invalid digit, not the size.
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    value = value * 10 + d;
  }
  if (overflow) return AppError("number too large to fit in target type");
  return value;
}

}  // namespace qh
