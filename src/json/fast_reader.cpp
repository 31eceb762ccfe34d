#include "json/fast_reader.h"

#include <simdjson.h>

#include <nlohmann/json.hpp>

#include "json/strict_reader.h"

namespace qh {

namespace {

using nlohmann::json;

bool convert(simdjson::dom::element e, size_t depth, json& out);

// Converts an object's members; the member named `lift`, when it is a string,
// is handed to `*lifted` instead. False when the strict reader must decide.
bool convert_object(simdjson::dom::object members, size_t depth, json& out, std::string_view lift = {},
                    std::optional<std::string_view>* lifted = nullptr) {
  if (depth + 1 > kJsonMaxDepth) return false;
  out = json::object();
  auto& obj = out.get_ref<json::object_t&>();
  for (auto field : members) {
    std::string_view key = field.key;
    // simdjson passes lone surrogate escapes through as invalid UTF-8.
    if (!simdjson::validate_utf8(key.data(), key.size())) return false;
    if (lifted != nullptr && key == lift) {
      // A repeated member is the strict reader's to report.
      if (lifted->has_value() || obj.contains(key)) return false;
      if (field.value.type() == simdjson::dom::element_type::STRING) {
        std::string_view s = field.value.get_string().value_unsafe();
        if (!simdjson::validate_utf8(s.data(), s.size())) return false;
        *lifted = s;
        continue;
      }
    }
    auto [it, inserted] = obj.emplace(std::string(key), json());
    if (!inserted) return false;
    if (!convert(field.value, depth + 1, it->second)) return false;
  }
  return true;
}

// Converts one simdjson element; false when the strict reader must decide.
bool convert(simdjson::dom::element e, size_t depth, json& out) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT: return convert_object(e.get_object().value_unsafe(), depth, out);
    case simdjson::dom::element_type::ARRAY: {
      if (depth + 1 > kJsonMaxDepth) return false;
      out = json::array();
      auto& arr = out.get_ref<json::array_t&>();
      const simdjson::dom::array items = e.get_array().value_unsafe();
      for (auto item : items) {
        arr.emplace_back();
        if (!convert(item, depth + 1, arr.back())) return false;
      }
      return true;
    }
    case simdjson::dom::element_type::STRING: {
      std::string_view s = e.get_string().value_unsafe();
      if (!simdjson::validate_utf8(s.data(), s.size())) return false;
      out = std::string(s);
      return true;
    }
    case simdjson::dom::element_type::INT64: out = e.get_int64().value_unsafe(); return true;
    case simdjson::dom::element_type::UINT64: out = e.get_uint64().value_unsafe(); return true;
    case simdjson::dom::element_type::BOOL: out = e.get_bool().value_unsafe(); return true;
    case simdjson::dom::element_type::NULL_VALUE: out = nullptr; return true;
    // Floats (and integers too large for 64 bits, which simdjson may read
    // as floats) are rare here: the strict reader judges them.
    case simdjson::dom::element_type::DOUBLE: return false;
  }
  return false;
}

// Parses with simdjson; false when the strict reader must decide. One parser
// per thread keeps its buffers between calls.
bool parse_simd(std::string_view text, simdjson::dom::element& root) {
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  thread_local simdjson::dom::parser parser;
  return parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS;
}

}  // namespace

Result<json> json_parse_fast(std::string_view text) {
  simdjson::dom::element root;
  if (parse_simd(text, root)) {
    json out;
    if (convert(root, 0, out)) return out;
  }
  return json_parse_strict(text);
}

Result<JsonLifted> json_parse_fast_lifting(std::string_view text, std::string_view key) {
  simdjson::dom::element root;
  if (parse_simd(text, root)) {
    JsonLifted out;
    const bool converted = root.type() == simdjson::dom::element_type::OBJECT
                               ? convert_object(root.get_object().value_unsafe(), 0, out.value, key, &out.lifted)
                               : convert(root, 0, out.value);
    if (converted) return out;
  }
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  return JsonLifted{std::move(value), std::nullopt};
}

Result<std::optional<bool>> json_member_bool(std::string_view text, std::string_view key) {
  auto not_boolean = [&] { return AppError("JSON member " + std::string(key) + " is not a boolean"); };
  simdjson::dom::element root;
  if (parse_simd(text, root)) {
    simdjson::dom::object members;
    if (root.get_object().get(members) != simdjson::SUCCESS) return AppError("JSON value is not an object");
    simdjson::dom::element member;
    if (members.at_key(key).get(member) != simdjson::SUCCESS) return std::optional<bool>();
    bool flag = false;
    if (member.get_bool().get(flag) != simdjson::SUCCESS) return not_boolean();
    return std::optional<bool>(flag);
  }
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  if (!value.is_object()) return AppError("JSON value is not an object");
  const auto it = value.find(key);
  if (it == value.end()) return std::optional<bool>();
  if (!it->is_boolean()) return not_boolean();
  return std::optional<bool>(it->get<bool>());
}

}  // namespace qh
