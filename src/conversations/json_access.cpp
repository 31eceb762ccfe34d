/*
 * Walks nlohmann::json values by a list of object member names. A non-object step, a missing
 * member or a wrong type all count as absent; the string and value readers all build on json_at.
 */
#include "conversations/json_access.h"

#include "json/writer.h"

namespace qh {

const nlohmann::json* json_at(const nlohmann::json& v, std::initializer_list<std::string_view> path) {
  const nlohmann::json* cur = &v;
  for (std::string_view key : path) {
    // A path through an array or scalar stops here; an empty path returns `v` itself.
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::optional<std::string> json_optional_string(const nlohmann::json& v,
                                                std::initializer_list<std::string_view> path) {
  const nlohmann::json* found = json_at(v, path);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string json_string_or_empty(const nlohmann::json& v, std::initializer_list<std::string_view> path) {
  return json_optional_string(v, path).value_or(std::string());
}

nlohmann::json json_or_null(const nlohmann::json& v, std::initializer_list<std::string_view> path) {
  const nlohmann::json* found = json_at(v, path);
  // Returns a copy, so callers may keep it after `v` is gone.
  return found == nullptr ? nlohmann::json() : *found;
}

std::string json_compact(const nlohmann::json& v) {
  auto text = json_to_string(v);
  // Values read from JSON hold no non-finite number, the writer's only fault.
  return text.ok() ? std::move(text).value() : std::string("null");
}

}  // namespace qh
