#pragma once

#include <string_view>

namespace qh {

// The text with every leading and trailing ' and " character removed.
std::string_view trim_quotes(std::string_view text);

}  // namespace qh
