/*
 * Parses the Hermes session cache JSON into a SessionCache. parse_hermes_session_cache parses the
 * text strictly, and read_record walks the top-level record. For the sessions array, read_session
 * walks each entry the same way. Both accept a record as an object or as a positional array, and
 * pass each field's index to a lambda that checks the type and stores the value. Absent fields
 * keep the struct defaults.
 */
#include "adapters/hermes/hermes_session_cache.h"

#include <fmt/format.h>

#include <initializer_list>

#include <nlohmann/json.hpp>

#include "json/strict_reader.h"

namespace qh {

namespace {

using nlohmann::json;

// A JSON null means no value; any other non-string value is an error.
Result<std::optional<std::string>> read_optional_string(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  QH_TRY_ASSIGN(s, json_get<std::string>(v));
  return std::optional<std::string>(std::move(s));
}

// Reads a record given as an object (unknown keys skipped) or as an array of
// its fields in declared order; `assign` stores field i.
template <typename Assign>
Status read_record(const json& v, std::string_view record_name, std::initializer_list<std::string_view> fields,
                   Assign assign) {
  // A shorter array is accepted, so ["h"] sets only the host. Errors in the array form get no
  // field context, unlike the object form below.
  if (v.is_array()) {
    if (v.size() > fields.size()) {
      return AppError(fmt::format("invalid length {}, expected {} with {} elements", v.size(), record_name,
                                  fields.size()));
    }
    for (size_t i = 0; i < v.size(); ++i) QH_TRY_STATUS(assign(i, v[i]));
    return ok_status();
  }
  if (!v.is_object()) return json_invalid_type(v, record_name);
  // `i` advances for every declared field, whether present or not, so it always matches the
  // declared position.
  size_t i = 0;
  for (std::string_view name : fields) {
    auto it = v.find(name);
    if (it != v.end()) {
      auto assigned = assign(i, *it);
      if (!assigned.ok()) return std::move(assigned).error().context(fmt::format("field `{}`", name));
    }
    ++i;
  }
  return ok_status();
}

Result<CachedSession> read_session(const json& v) {
  CachedSession s;
  QH_TRY_STATUS(read_record(v, "struct CachedSession", {"id", "title", "updated_at", "transcript"},
                            [&](size_t i, const json& f) -> Status {
                              // Index 0 is id, 1 is title, 2 is updated_at and 3 is transcript;
                              // read_record never passes an index beyond 3.
                              if (i == 0) {
                                QH_TRY_ASSIGN(id, json_get<std::string>(f));
                                s.id = std::move(id);
                              } else if (i == 1) {
                                QH_TRY_ASSIGN(title, read_optional_string(f));
                                s.title = std::move(title);
                              } else if (i == 2) {
                                QH_TRY_ASSIGN(t, json_get<uint64_t>(f));
                                s.updated_at = t;
                              } else {
                                QH_TRY_ASSIGN(b, json_get<bool>(f));
                                s.transcript = b;
                              }
                              return ok_status();
                            }));
  return s;
}

}  // namespace

Result<SessionCache> parse_hermes_session_cache(std::string_view text) {
  QH_TRY_ASSIGN(doc, json_parse_strict(text));
  SessionCache cache;
  QH_TRY_STATUS(read_record(doc, "struct SessionCache", {"host", "remote_cwd", "synced_at", "sessions"},
                            [&](size_t i, const json& f) -> Status {
                              if (i == 0) {
                                QH_TRY_ASSIGN(host, json_get<std::string>(f));
                                cache.host = std::move(host);
                              } else if (i == 1) {
                                QH_TRY_ASSIGN(cwd, read_optional_string(f));
                                cache.remote_cwd = std::move(cwd);
                              } else if (i == 2) {
                                QH_TRY_ASSIGN(t, json_get<uint64_t>(f));
                                cache.synced_at = t;
                              } else {
                                // The first bad session aborts the whole parse; no partial list is
                                // returned.
                                if (!f.is_array()) return json_invalid_type(f, "a sequence");
                                for (const json& s : f) {
                                  QH_TRY_ASSIGN(session, read_session(s));
                                  cache.sessions.push_back(std::move(session));
                                }
                              }
                              return ok_status();
                            }));
  return cache;
}

}  // namespace qh
