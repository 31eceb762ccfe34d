#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qh {

// The marker appended to a cut text: a blank, U+2026 and "[truncated]".
inline constexpr std::string_view kTruncationMarker = " \xE2\x80\xA6[truncated]";

// A text of at most `limit` bytes unchanged; a longer one cut at the last
// UTF-8 character boundary at or before `limit`, followed by the marker.
std::string truncate_with_marker(std::string_view text, size_t limit);

}  // namespace qh
