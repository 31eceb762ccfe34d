#pragma once
// Reading a tool's arguments by name: a member of another JSON type counts
// as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qh {

// The member when `object` is an object holding it as a string.
std::optional<std::string> tool_arg_string(const nlohmann::json& object, std::string_view key);

// The member when it is a non-negative integer (a fraction or an exponent
// makes no integer).
std::optional<uint64_t> tool_arg_u64(const nlohmann::json& object, std::string_view key);

// tool_arg_u64 held to [low, high], or `fallback` when it is absent.
uint64_t tool_arg_clamped(const nlohmann::json& object, std::string_view key, uint64_t low, uint64_t high,
                          uint64_t fallback);

}  // namespace qh
