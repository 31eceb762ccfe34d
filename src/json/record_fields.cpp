/*
 * Array access for JsonList and the value of a written record, defined here so that the header
 * needs no full JSON definitions.
 */
#include "json/record_fields.h"

#include <nlohmann/json.hpp>

namespace qh::json_fields_detail {

bool is_array(const nlohmann::json& v) { return v.is_array(); }
size_t array_size(const nlohmann::json& v) { return v.size(); }
const nlohmann::json& array_at(const nlohmann::json& v, size_t index) { return v[index]; }

template <typename Json>
Result<Json> written_value(JsonWriter&& w) {
  QH_TRY_ASSIGN(text, std::move(w).finish());
  // The finished text is parsed back strictly, so a value is built only from a document the reader
  // accepts.
  return json_parse_strict(text);
}
template Result<nlohmann::json> written_value<nlohmann::json>(JsonWriter&& w);

}  // namespace qh::json_fields_detail
