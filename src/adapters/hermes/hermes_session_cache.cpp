#include "adapters/hermes/hermes_session_cache.h"

#include <fmt/format.h>

#include <simdjson.h>

namespace qh {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

const char* type_name(const element& e) {
  switch (e.type()) {
    case element_type::ARRAY: return "sequence";
    case element_type::OBJECT: return "map";
    case element_type::INT64: return e.get_int64().value() < 0 ? "integer (negative)" : "integer";
    case element_type::UINT64: return "integer";
    case element_type::DOUBLE: return "floating point";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "boolean";
    case element_type::NULL_VALUE: return "null";
  }
  return "value";
}

AppError invalid_type(const element& e, std::string_view expected) {
  return AppError(fmt::format("invalid type: {}, expected {}", type_name(e), expected));
}

Result<std::string> read_string(const element& e) {
  if (e.type() != element_type::STRING) return invalid_type(e, "a string");
  return std::string(e.get_string().value());
}

Result<std::optional<std::string>> read_optional_string(const element& e) {
  if (e.type() == element_type::NULL_VALUE) return std::optional<std::string>();
  QH_TRY_ASSIGN(s, read_string(e));
  return std::optional<std::string>(std::move(s));
}

Result<uint64_t> read_u64(const element& e) {
  if (e.type() == element_type::UINT64) return e.get_uint64().value();
  if (e.type() == element_type::INT64) {
    const int64_t v = e.get_int64().value();
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return invalid_type(e, "u64");
}

Result<bool> read_bool(const element& e) {
  if (e.type() != element_type::BOOL) return invalid_type(e, "a boolean");
  return e.get_bool().value();
}

// Reads a record given as an object or as an array of its fields in order.
// `fields` are the known keys; `assign` stores field i from a value.
template <typename Assign>
Status read_record(const element& e, std::string_view record_name, std::initializer_list<std::string_view> fields,
                   Assign assign) {
  if (e.type() == element_type::ARRAY) {
    size_t i = 0;
    for (element v : e.get_array().value()) {
      if (i >= fields.size()) {
        return AppError(fmt::format("invalid length {}, expected {} with {} elements", e.get_array().value().size(),
                                    record_name, fields.size()));
      }
      QH_TRY_STATUS(assign(i, v));
      ++i;
    }
    return ok_status();
  }
  if (e.type() != element_type::OBJECT) return invalid_type(e, record_name);
  std::vector<bool> seen(fields.size(), false);
  for (auto field : e.get_object().value()) {
    size_t i = 0;
    for (std::string_view name : fields) {
      if (name == field.key) break;
      ++i;
    }
    if (i == fields.size()) continue;  // unknown keys are skipped
    if (seen[i]) return AppError(fmt::format("duplicate field `{}`", field.key));
    seen[i] = true;
    QH_TRY_STATUS(assign(i, field.value));
  }
  return ok_status();
}

Result<CachedSession> read_session(const element& e) {
  CachedSession s;
  QH_TRY_STATUS(read_record(e, "struct CachedSession", {"id", "title", "updated_at", "transcript"},
                            [&](size_t i, const element& v) -> Status {
                              switch (i) {
                                case 0: {
                                  QH_TRY_ASSIGN(id, read_string(v));
                                  s.id = std::move(id);
                                  break;
                                }
                                case 1: {
                                  QH_TRY_ASSIGN(title, read_optional_string(v));
                                  s.title = std::move(title);
                                  break;
                                }
                                case 2: {
                                  QH_TRY_ASSIGN(t, read_u64(v));
                                  s.updated_at = t;
                                  break;
                                }
                                default: {
                                  QH_TRY_ASSIGN(b, read_bool(v));
                                  s.transcript = b;
                                }
                              }
                              return ok_status();
                            }));
  return s;
}

}  // namespace

Result<SessionCache> parse_hermes_session_cache(std::string_view text) {
  simdjson::dom::parser parser;
  element doc;
  if (auto err = parser.parse(text.data(), text.size()).get(doc); err) {
    return AppError(simdjson::error_message(err));
  }
  SessionCache cache;
  QH_TRY_STATUS(read_record(doc, "struct SessionCache", {"host", "remote_cwd", "synced_at", "sessions"},
                            [&](size_t i, const element& v) -> Status {
                              switch (i) {
                                case 0: {
                                  QH_TRY_ASSIGN(host, read_string(v));
                                  cache.host = std::move(host);
                                  break;
                                }
                                case 1: {
                                  QH_TRY_ASSIGN(cwd, read_optional_string(v));
                                  cache.remote_cwd = std::move(cwd);
                                  break;
                                }
                                case 2: {
                                  QH_TRY_ASSIGN(t, read_u64(v));
                                  cache.synced_at = t;
                                  break;
                                }
                                default: {
                                  if (v.type() != element_type::ARRAY) return invalid_type(v, "a sequence");
                                  for (element s : v.get_array().value()) {
                                    QH_TRY_ASSIGN(session, read_session(s));
                                    cache.sessions.push_back(std::move(session));
                                  }
                                }
                              }
                              return ok_status();
                            }));
  return cache;
}

}  // namespace qh
