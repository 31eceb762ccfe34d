#pragma once

#include <string_view>

namespace qh {

// Where releases are published when neither `--base-url` nor the environment
// names a source: an HTTPS origin, without a trailing "/".
inline constexpr std::string_view kBuiltInReleaseSite = "https://quillhart.dev";

}  // namespace qh
