#pragma once
// Unsigned decimal numbers read with the reason a text is not one.

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace qh {

// An optional "+", then decimal digits only (the rule of parse_u64_decimal).
// Failures read "cannot parse integer from empty string", "invalid digit
// found in string" or "number too large to fit in target type".
Result<uint64_t> parse_u64_decimal_or_error(std::string_view text);

}  // namespace qh
