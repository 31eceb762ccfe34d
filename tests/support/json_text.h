#pragma once
// A JSON value as the program writes it, for byte-for-byte comparisons.

#include <string>

#include <nlohmann/json.hpp>

#include "json/writer.h"

namespace qh::test {

inline std::string compact_json(const nlohmann::json& v) { return json_to_string(v, JsonStyle::Compact).value(); }

}  // namespace qh::test
