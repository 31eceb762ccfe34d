/*
 * Checks a JSON value against a subset of JSON Schema by recursion. validate_against_schema
 * applies type, enum and const, then the checks for the value's own JSON kind (array, object,
 * number or string), and anyOf last, stopping at the first failure. Each recursive step extends
 * the path string so messages name the failing place. Equality for enum, const and uniqueItems
 * comes from json_values_equal. Pattern regexes are compiled once and kept in a process-wide cache
 * guarded by a mutex. is_clean_absolute_path is a separate check for path arguments.
 */
#include "mcp_server/rpc/schema_validate.h"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/never_destroyed.h"
#include "core/text.h"
#include "mcp_server/tool_args.h"

namespace qh {

namespace {

using Json = nlohmann::json;

std::string schema_compact(const Json& v) { return v.dump(); }

// An unknown type name matches nothing, so a type that lists only unknown names rejects every
// value.
bool schema_type_matches(const Json& value, std::string_view name) {
  if (name == "null") return value.is_null();
  if (name == "boolean") return value.is_boolean();
  if (name == "object") return value.is_object();
  if (name == "array") return value.is_array();
  if (name == "number") return value.is_number();
  if (name == "integer") return value.is_number_integer();
  if (name == "string") return value.is_string();
  return false;
}

// A keyword that is a non-negative integer, else nothing.
std::optional<uint64_t> schema_bound(const Json& schema, std::string_view key) { return tool_arg_u64(schema, key); }

// Passes when any listed name matches. For example, type ["string","null"] checked against 5 fails
// with "$.x: must be string or null"; a type that is neither a string nor an array imposes
// nothing.
Status schema_check_type(const Json& value, const Json& type, const std::string& path) {
  std::vector<std::string> names;
  if (type.is_string()) {
    names.push_back(type.get<std::string>());
  } else if (type.is_array()) {
    for (const auto& t : type) {
      if (t.is_string()) names.push_back(t.get<std::string>());
    }
  } else {
    return ok_status();
  }
  for (const auto& name : names) {
    if (schema_type_matches(value, name)) return ok_status();
  }
  return AppError(fmt::format("{}: must be {}", path, fmt::join(names, " or ")));
}

Status schema_check_array(const Json& value, const Json& schema, const std::string& path) {
  // Size limits are checked before uniqueness and items, so an array of the wrong size is reported
  // by its size without its elements being visited.
  if (const auto min = schema_bound(schema, "minItems"); min && value.size() < *min) {
    return AppError(fmt::format("{}: must hold at least {} items", path, *min));
  }
  if (const auto max = schema_bound(schema, "maxItems"); max && value.size() > *max) {
    return AppError(fmt::format("{}: must hold at most {} items", path, *max));
  }
  // uniqueItems applies only when it is literally true; the elements are copied into a vector for
  // the pairwise scan.
  if (const auto unique = schema.find("uniqueItems"); unique != schema.end() && *unique == true) {
    const std::vector<Json> items(value.begin(), value.end());
    if (json_items_have_duplicate(items)) return AppError(fmt::format("{}: items must be unique", path));
  }
  if (const auto items = schema.find("items"); items != schema.end()) {
    // Each element is checked against the one items schema under an indexed path, e.g. "$.ids[2]".
    for (size_t i = 0; i < value.size(); ++i) {
      QH_TRY_STATUS(validate_against_schema(value[i], *items, fmt::format("{}[{}]", path, i)));
    }
  }
  return ok_status();
}

Status schema_check_object(const Json& value, const Json& schema, const std::string& path) {
  // Required names are checked before any member is visited, so a missing key is reported even
  // when another member is also invalid, e.g. "$.repo: is required".
  if (const auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    for (const auto& name : *required) {
      if (name.is_string() && !value.contains(name.get<std::string>())) {
        return AppError(fmt::format("{}.{}: is required", path, name.get<std::string>()));
      }
    }
  }
  const auto properties = schema.find("properties");
  const bool has_properties = properties != schema.end() && properties->is_object();
  const auto additional = schema.find("additionalProperties");
  // A member listed in properties is checked against its entry. Any other member is decided by
  // additionalProperties: an object schema validates it, false rejects it, and true or an absent
  // keyword lets it through.
  for (const auto& [key, member] : value.items()) {
    const std::string member_path = fmt::format("{}.{}", path, key);
    if (has_properties && properties->contains(key)) {
      QH_TRY_STATUS(validate_against_schema(member, (*properties)[key], member_path));
    } else if (additional != schema.end()) {
      if (additional->is_object()) {
        QH_TRY_STATUS(validate_against_schema(member, *additional, member_path));
      } else if (*additional == false) {
        return AppError(fmt::format("{}: is not a known argument", member_path));
      }
    }
  }
  return ok_status();
}

Status schema_check_number(const Json& value, const Json& schema, const std::string& path) {
  // The value and both bounds are read as doubles; a bound is printed with dump, so a minimum of
  // 10 reads "must be at least 10".
  const double v = value.get<double>();
  if (const auto min = schema.find("minimum"); min != schema.end() && min->is_number() && v < min->get<double>()) {
    return AppError(fmt::format("{}: must be at least {}", path, schema_compact(*min)));
  }
  if (const auto max = schema.find("maximum"); max != schema.end() && max->is_number() && v > max->get<double>()) {
    return AppError(fmt::format("{}: must be at most {}", path, schema_compact(*max)));
  }
  return ok_status();
}

Status schema_check_string(const Json& value, const Json& schema, const std::string& path) {
  const auto& text = value.get_ref<const std::string&>();
  // Length counts UTF-8 characters, not bytes: a two-byte character such as é has length 1.
  const size_t length = utf8_char_count(text);
  if (const auto min = schema_bound(schema, "minLength"); min && length < *min) {
    return AppError(fmt::format("{}: must be at least {} characters", path, *min));
  }
  if (const auto max = schema_bound(schema, "maxLength"); max && length > *max) {
    return AppError(fmt::format("{}: must be at most {} characters", path, *max));
  }
  if (const auto pattern = schema.find("pattern"); pattern != schema.end() && pattern->is_string()) {
    const auto& source = pattern->get_ref<const std::string&>();
    // The compiled regex comes from the shared cache. A pattern that does not compile fails this
    // value with the compiler's message rather than being skipped.
    auto compiled = schema_pattern_cached(source);
    if (!compiled.ok()) {
      return AppError(fmt::format("{}: schema pattern is invalid: {}", path, compiled.error().message()));
    }
    // PartialMatch lets the pattern match anywhere in the string; only anchors written in the
    // pattern force a whole-string match.
    if (!RE2::PartialMatch(text, **compiled)) return AppError(fmt::format("{}: must match {}", path, source));
  }
  return ok_status();
}

}  // namespace

// For example, 5 stored as unsigned and 5.0 stored as float are unequal. A signed 5 and an
// unsigned 5 are equal, because non-negative signed values join the unsigned kind.
bool json_values_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // Non-negative integers, negative integers and floats are three kinds;
    // values of one kind compare by value.
    const auto kind = [](const Json& n) {
      if (n.is_number_float()) return 2;
      if (n.is_number_unsigned()) return 0;
      return n.get<int64_t>() >= 0 ? 0 : 1;
    };
    if (kind(a) != kind(b)) return false;
    if (kind(a) == 0) return a.get<uint64_t>() == b.get<uint64_t>();
    if (kind(a) == 1) return a.get<int64_t>() == b.get<int64_t>();
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto ia = a.begin();
      auto ib = b.begin();
      for (; ia != a.end(); ++ia, ++ib) {
        // Members are compared pairwise in iteration order. nlohmann::json's default object keeps
        // its keys sorted, so objects with the same key set line up.
        if (ia.key() != ib.key() || !json_values_equal(ia.value(), ib.value())) return false;
      }
      return true;
    }
    // Strings, booleans and null use the library's own equality.
    default: return a == b;
  }
}

// Compares every pair once, so n items cost about n*n/2 comparisons; fewer than two items never
// have a duplicate.
bool json_items_have_duplicate(std::span<const Json> items) {
  for (size_t i = 1; i < items.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (json_values_equal(items[i], items[j])) return true;
    }
  }
  return false;
}

Result<std::shared_ptr<const re2::RE2>> schema_pattern_cached(std::string_view pattern) {
  static std::mutex mutex;
  // The mutex is held across both the lookup and the compile, so two threads asking for the same
  // new pattern compile it only once.
  static NeverDestroyed<std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>>> held_cache;
  auto& cache = *held_cache;
  std::lock_guard lock(mutex);
  if (const auto it = cache.find(pattern); it != cache.end()) return it->second;
  RE2::Options options;
  // With error logging off, a bad pattern is reported only through the returned error.
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!compiled->ok()) return AppError(compiled->error());
  cache.emplace(std::string(pattern), compiled);
  return std::shared_ptr<const re2::RE2>(compiled);
}

Status validate_against_schema(const Json& value, const Json& schema, const std::string& path) {
  // A false boolean schema rejects every value; true, and any other non-object schema, accepts
  // every value.
  if (!schema.is_object()) {
    if (schema.is_boolean() && !schema.get<bool>()) return AppError(fmt::format("{}: is not allowed", path));
    return ok_status();
  }
  if (const auto type = schema.find("type"); type != schema.end()) QH_TRY_STATUS(schema_check_type(value, *type, path));
  if (const auto options = schema.find("enum"); options != schema.end() && options->is_array()) {
    bool found = false;
    std::vector<std::string> texts;
    for (const auto& option : *options) {
      found = found || json_values_equal(value, option);
      texts.push_back(schema_compact(option));
    }
    if (!found) return AppError(fmt::format("{}: must be one of {}", path, fmt::join(texts, ", ")));
  }
  if (const auto constant = schema.find("const"); constant != schema.end() && !json_values_equal(value, *constant)) {
    return AppError(fmt::format("{}: must be {}", path, schema_compact(*constant)));
  }
  // Only one of the kind-specific checks runs, chosen by the value's JSON kind; booleans and null
  // get nothing beyond type, enum and const.
  if (value.is_array()) QH_TRY_STATUS(schema_check_array(value, schema, path));
  else if (value.is_object()) QH_TRY_STATUS(schema_check_object(value, schema, path));
  else if (value.is_number()) QH_TRY_STATUS(schema_check_number(value, schema, path));
  else if (value.is_string()) QH_TRY_STATUS(schema_check_string(value, schema, path));
  // anyOf runs only after every other keyword has passed. Branch failures are discarded, so the
  // message does not say why each branch failed.
  const auto any_of = schema.find("anyOf");
  if (any_of == schema.end() || !any_of->is_array()) return ok_status();
  for (const auto& branch : *any_of) {
    if (validate_against_schema(value, branch, path).ok()) return ok_status();
  }
  return AppError(fmt::format("{}: matches none of the allowed shapes", path));
}

bool is_clean_absolute_path(std::string_view text) {
  // The empty, length and leading-slash tests come first; "/a/./b" passes them and then fails on
  // its "." segment below.
  if (text.empty() || text.size() > 4096 || text.front() != '/') return false;
  if (text.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // The <= lets the loop visit the segment after the last slash. Empty segments, from "//" or a
  // trailing "/", are allowed. For "/a/..", the segments are "", "a" and "..", so the result is
  // false.
  while (start <= text.size()) {
    const size_t end = std::min(text.find('/', start), text.size());
    const std::string_view segment = text.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace qh
