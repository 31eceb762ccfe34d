/*
 * Typed readers for tool arguments that never throw: each checks the object and member type and
 * answers nullopt on a mismatch, and the clamped reader builds on the unsigned one.
 */
#include "mcp_server/tool_args.h"

#include <algorithm>

namespace qh {

std::optional<std::string> tool_arg_string(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<uint64_t> tool_arg_u64(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // A value such as -3 is refused here rather than wrapped to a huge unsigned value.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

uint64_t tool_arg_clamped(const nlohmann::json& object, std::string_view key, uint64_t low, uint64_t high,
                          uint64_t fallback) {
  const auto v = tool_arg_u64(object, key);
  // A present value is clamped (500 with [1, 100] gives 100); only an absent or non-integer value
  // gives fallback.
  return v ? std::clamp(*v, low, high) : fallback;
}

}  // namespace qh
