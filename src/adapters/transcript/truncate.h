#pragma once
// Cutting texts to a byte budget without splitting a character.

#include <cstddef>
#include <string>
#include <string_view>

namespace qh {

// Appended after every cut text: a blank, U+2026 and "[truncated]".
inline constexpr std::string_view kTruncationMarker = " \xE2\x80\xA6[truncated]";

// A text of at most `max_bytes` bytes comes back unchanged; a longer one is
// cut at the last character boundary at or below `max_bytes` and the marker
// is appended.
std::string truncate_with_marker(std::string_view text, size_t max_bytes);

}  // namespace qh
