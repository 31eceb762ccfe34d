#include "json/fast_reader.h"

#include <simdjson.h>

#include <nlohmann/json.hpp>

#include "json/strict_reader.h"

namespace qh {

namespace {

using nlohmann::json;

// Converts one simdjson element; false when the strict reader must decide.
bool convert(simdjson::dom::element e, size_t depth, json& out) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT: {
      if (depth + 1 > kJsonMaxDepth) return false;
      out = json::object();
      auto& obj = out.get_ref<json::object_t&>();
      const simdjson::dom::object members = e.get_object().value_unsafe();
      for (auto field : members) {
        std::string_view key = field.key;
        // simdjson passes lone surrogate escapes through as invalid UTF-8.
        if (!simdjson::validate_utf8(key.data(), key.size())) return false;
        auto [it, inserted] = obj.emplace(std::string(key), json());
        if (!inserted) return false;
        if (!convert(field.value, depth + 1, it->second)) return false;
      }
      return true;
    }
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

}  // namespace

Result<json> json_parse_fast(std::string_view text) {
  if (!text.starts_with("\xEF\xBB\xBF")) {
    // One parser per thread keeps its buffers between calls.
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS) {
      json out;
      if (convert(root, 0, out)) return out;
    }
  }
  return json_parse_strict(text);
}

}  // namespace qh
