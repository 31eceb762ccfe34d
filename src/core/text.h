#pragma once
// Small text helpers. Texts are UTF-8 in std::string.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qh {

bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// The first n Unicode scalar values of a valid UTF-8 text.
std::string str_take_chars(std::string_view s, size_t n);
// ASCII letters lowered; nothing else changed.
std::string ascii_lower(std::string_view s);
// Leading and trailing ASCII/Unicode white space removed.
std::string_view trim(std::string_view s);
// Unsigned decimal with an optional leading "+"; nothing on any other input
// or on overflow.
std::optional<uint64_t> parse_u64_decimal(std::string_view s);
// Signed 64-bit decimal with an optional sign; nothing on anything else.
std::optional<int64_t> parse_i64_decimal(std::string_view s);

}  // namespace qh
