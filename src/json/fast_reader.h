#pragma once
// A faster way to the same parsed value as json_parse_strict, for the
// readers that meet megabytes of JSON at a time (the daemon's session records
// and output frames). The text is parsed with simdjson first; whatever that
// path cannot vouch for exactly as the strict reader would (any error, a
// repeated key, a float, a deep nesting, a byte-order mark) is parsed again
// by json_parse_strict, so results and messages are the strict reader's.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace qh {

Result<nlohmann::json> json_parse_fast(std::string_view text);

}  // namespace qh
