#pragma once
// Small reads of the agents' JSON messages, where a missing member, a null
// and a value of the wrong type all mean "not given".

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qh {

// The member at the end of `path` (each step an object member), or nullptr.
const nlohmann::json* json_at(const nlohmann::json& v, std::initializer_list<std::string_view> path);
// The string at `path`, or nothing.
std::optional<std::string> json_optional_string(const nlohmann::json& v, std::initializer_list<std::string_view> path);
// The string at `path`, or the empty text.
std::string json_string_or_empty(const nlohmann::json& v, std::initializer_list<std::string_view> path);
// A copy of the value at `path`, or null.
nlohmann::json json_or_null(const nlohmann::json& v, std::initializer_list<std::string_view> path);
// Compact JSON text (members in ascending byte order of their names).
std::string json_compact(const nlohmann::json& v);

}  // namespace qh
