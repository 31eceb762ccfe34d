/*
 * Helpers the daemon's record readers call while decoding JSON objects: a bounded 16-bit integer,
 * a check of member names against a declared list, an internal tag read as a string, and a tag
 * mapped to its position in a fixed name list. Errors are built with the JSON reader's own message
 * helpers, so the wording matches its other errors.
 */
#include "daemon/protocol/json_fields.h"

#include <limits>

namespace qh::daemon_json {

Result<uint16_t> required_u16(ObjectReader& r, std::string_view key) {
  QH_TRY_ASSIGN(raw, r.required_value(key));
  const std::string suffix = " for field `" + std::string(key) + "`";
  // Floats, strings and other kinds end here as a type error, before any range check.
  if (!raw->is_number_integer() && !raw->is_number_unsigned()) {
    return AppError(json_invalid_type(*raw, "u16").message() + suffix);
  }
  auto n = json_get<uint64_t>(*raw);
  // Range check on the unsigned value: 65535 passes and 65536 fails as a value error.
  if (!n.ok() || *n > std::numeric_limits<uint16_t>::max()) {
    return AppError(json_invalid_value(*raw, "u16").message() + suffix);
  }
  return static_cast<uint16_t>(*n);
}

Status refuse_unknown(const nlohmann::json& v, std::span<const std::string_view> declared,
                      std::string_view also_allowed) {
  for (const auto& [k, _] : v.get_ref<const nlohmann::json::object_t&>()) {
    if (!also_allowed.empty() && k == also_allowed) continue;
    bool known = false;
    // The first key that is not declared, in the object's iteration order, is the one reported.
    for (auto d : declared) known = known || d == k;
    if (!known) return json_unknown_field(k, declared);
  }
  return ok_status();
}

Result<std::string> tag_value(const nlohmann::json& v, std::string_view key, std::string_view expecting) {
  if (!v.is_object()) return json_invalid_type(v, expecting);
  auto it = v.find(std::string(key));
  if (it == v.end()) return json_missing_field(key);
  if (!it->is_string()) return json_invalid_type(*it, "a string");
  return it->get<std::string>();
}

Result<size_t> variant_index(std::string_view value, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    // The first match wins, so the index follows the order of `names`, and callers switch on these
    // positions.
    if (names[i] == value) return i;
  }
  return json_unknown_variant(value, names);
}

}  // namespace qh::daemon_json
