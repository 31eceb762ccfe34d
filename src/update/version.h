#pragma once
// Release versions: MAJOR.MINOR.PATCH, compared number by number.

#include <cstdint>
#include <compare>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;

  friend auto operator<=>(const Version&, const Version&) = default;
};

// Three parts separated by ".", each 1 to 9 ASCII digits without a leading
// 0 (a lone 0 is fine). Fails with "version must be MAJOR.MINOR.PATCH, got
// {}" naming the whole text.
Result<Version> parse_version(std::string_view text);

// "1.2.3".
std::string version_display(const Version& v);

// This program's own version.
Version own_version();

}  // namespace qh
