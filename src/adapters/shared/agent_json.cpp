/*
 * Gives lenient helpers over nlohmann::json for agents' files and command output. parse_agent_json
 * and parse_json_output return nothing on bad text. The string map and array parsers instead pass
 * the library's error message on through parse_or_error. The member accessors return nullptr or
 * nothing, rather than throwing, when the value is not an object or the member has another type.
 * The timestamp helpers send strings to parse_timestamp_text and integers to
 * timestamp_from_integer, and fall back to an object's updated_at or session_summary.
 */
#include "adapters/shared/agent_json.h"

#include <limits>

#include "adapters/shared/timestamps.h"
#include "core/text.h"

namespace qh {

namespace {

// This uses the throwing parse so that the library's own message can be passed on as an AppError.
Result<AgentJson> parse_or_error(std::string_view text) {
  try {
    return AgentJson::parse(text);
  } catch (const AgentJson::exception& e) {
    return AppError(e.what());
  }
}

}  // namespace

std::optional<AgentJson> parse_agent_json(std::string_view text) {
  // A null callback with exceptions turned off makes bad input give a discarded value instead of
  // throwing.
  auto j = AgentJson::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<AgentJson> parse_json_output(std::string_view text) {
  if (auto j = parse_agent_json(text)) return j;
  // Example: for "Update available\n{"a":1}" the whole text fails, the second line starts with
  // '{', and parsing restarts at that byte and runs to the end of the text. Only the first such
  // line is tried; if its tail fails too, nothing is returned. A line indented before its bracket
  // is not recognised.
  for (std::string_view line : text_lines(text)) {
    if (line.starts_with('[') || line.starts_with('{')) {
      return parse_agent_json(text.substr(static_cast<size_t>(line.data() - text.data())));
    }
  }
  return std::nullopt;
}

Result<std::map<std::string, std::string>> parse_json_string_map(std::string_view text) {
  QH_TRY_ASSIGN(j, parse_or_error(text));
  if (!j.is_object()) return AppError("invalid type: expected a map of strings");
  std::map<std::string, std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // One non-string value fails the whole map, and the error names its key.
    if (!it.value().is_string()) return AppError("invalid type: expected a string value for key `" + it.key() + "`");
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

Result<std::vector<std::string>> parse_json_string_array(std::string_view text) {
  QH_TRY_ASSIGN(j, parse_or_error(text));
  if (!j.is_array()) return AppError("invalid type: expected a sequence of strings");
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& v : j) {
    // One non-string element fails the whole array.
    if (!v.is_string()) return AppError("invalid type: expected a string element");
    out.push_back(v.get<std::string>());
  }
  return out;
}

const std::string* json_string_member(const AgentJson& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  // The pointer points into value, so it is valid only as long as value lives unchanged.
  return it->get_ptr<const std::string*>();
}

std::optional<std::string> json_trimmed_string_member(const AgentJson& value, const char* key) {
  const std::string* s = json_string_member(value, key);
  if (s == nullptr) return std::nullopt;
  // The trimmed copy is what gets returned; a member that is only white space counts as absent.
  std::string t(trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

const AgentJson* json_member(const AgentJson& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const AgentJson* json_object_member(const AgentJson& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::optional<SessionTime> json_timestamp_value(const AgentJson& value) {
  if (value.is_string()) return parse_timestamp_text(value.get_ref<const std::string&>());
  // nlohmann stores non-negative integer literals as unsigned. Signed values therefore come here
  // only when negative, while unsigned ones are accepted up to INT64_MAX. Floating-point values
  // fall through to nothing.
  if (value.is_number_integer() && !value.is_number_unsigned()) return timestamp_from_integer(value.get<int64_t>());
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return timestamp_from_integer(static_cast<int64_t>(u));
  }
  return std::nullopt;
}

std::optional<SessionTime> timestamp_or_updated_at(std::optional<SessionTime> time, const AgentJson& object) {
  // A time already found wins. A missing or unusable "updated_at" gives nothing.
  if (time) return time;
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("updated_at");
  if (it == object.end()) return std::nullopt;
  return json_timestamp_value(*it);
}

std::optional<std::string> title_or_session_summary(std::optional<std::string> title, const AgentJson& object) {
  if (title) return title;
  // A "session_summary" that is not a string is ignored.
  if (const std::string* s = json_string_member(object, "session_summary")) return *s;
  return std::nullopt;
}

}  // namespace qh
