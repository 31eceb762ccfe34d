#pragma once
// Lenient JSON reading of agents' own files and command output. Include only
// from .cpp files of the adapters: it brings in the JSON library.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/session_ref.h"
#include "base/result.h"

namespace qh {

using AgentJson = nlohmann::json;

// One JSON document, or nothing when the text is not JSON.
std::optional<AgentJson> parse_agent_json(std::string_view text);

// The whole text as JSON; failing that, the lines from the first one that
// begins with "[" or "{" on, joined with "\n". For commands that print
// notices before their JSON.
std::optional<AgentJson> parse_json_output(std::string_view text);

// One JSON object whose values are all strings; a later duplicate key
// replaces an earlier one. Fails with the reader's message.
Result<std::map<std::string, std::string>> parse_json_string_map(std::string_view text);
// One JSON array of strings.
Result<std::vector<std::string>> parse_json_string_array(std::string_view text);

// The string member `key` of an object, or nothing (not an object, missing,
// not a string).
const std::string* json_string_member(const AgentJson& value, const char* key);
// The string member `key` of an object with surrounding white space trimmed,
// or nothing when it is missing, not a string, or blank.
std::optional<std::string> json_trimmed_string_member(const AgentJson& value, const char* key);
// The object member `key` of an object, or nothing.
const AgentJson* json_object_member(const AgentJson& value, const char* key);
// The member `key` of an object, of any type, or nothing (not an object, missing).
const AgentJson* json_member(const AgentJson& value, const char* key);

// The time rule applied to one JSON value: strings by parse_timestamp_text,
// integers by the integer rule; fractions, integers beyond the signed 64-bit
// range and other types give nothing.
std::optional<SessionTime> json_timestamp_value(const AgentJson& value);
// The time when present, else the object's top-level "updated_at".
std::optional<SessionTime> timestamp_or_updated_at(std::optional<SessionTime> time, const AgentJson& object);
// The title when present, else the object's top-level string "session_summary".
std::optional<std::string> title_or_session_summary(std::optional<std::string> title, const AgentJson& object);

}  // namespace qh
