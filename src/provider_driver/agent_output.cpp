/*
 * Pulls an agent's final answer, or the error it reported, out of its printed output. The per-kind
 * extractors try the whole output as one JSON document, scan its lines newest first for a matching
 * JSON object, or both. They fall back to the trimmed output itself only when it does not start
 * with '{' or '['. agent_output_extract_text picks the extractor by kind, while
 * agent_output_error_text judges the last JSON object whatever the kind.
 */
#include "provider_driver/agent_output.h"

#include <algorithm>
#include <vector>

#include "adapters/shared/agent_json.h"
#include "core/text.h"

namespace qh {

namespace {

// Lines from the last to the first, each without a trailing carriage return.
std::vector<std::string_view> lines_newest_first(std::string_view output) {
  std::vector<std::string_view> lines;
  for (std::string_view line : text_lines(output)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  // The result is a reversed copy of views that still point into output, so output must outlive
  // it.
  return {lines.rbegin(), lines.rend()};
}

std::optional<AgentJson> parse_object(std::string_view text) {
  auto value = parse_agent_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// Plain text is its own answer, e.g. "  done\n" gives "done". Whitespace-only output, or output
// starting with '{' or '[', is taken for JSON without an answer and gives nothing.
std::optional<std::string> fallback(std::string_view output) {
  const std::string_view text = trim(output);
  if (text.empty() || text.front() == '{' || text.front() == '[') return std::nullopt;
  return std::string(text);
}

// When the whole trimmed output parses, only its top-level "result" is tried and no lines are
// scanned. Otherwise the newest line object containing "result" decides: a usable string wins, and
// anything else stops the scan and goes to the fallback, so older lines are never consulted.
std::optional<std::string> claude_text(std::string_view output) {
  if (auto whole = parse_agent_json(trim(output))) {
    if (whole->is_object()) {
      if (auto result = json_trimmed_string_member(*whole, "result")) return result;
    }
    return fallback(output);
  }
  for (std::string_view line : lines_newest_first(output)) {
    auto object = parse_object(line);
    if (!object || !object->contains("result")) continue;
    if (auto result = json_trimmed_string_member(*object, "result")) return result;
    break;
  }
  return fallback(output);
}

// Whether `object` is there and of type "agent_message".
bool is_agent_message(const AgentJson* object) {
  if (object == nullptr) return false;
  const std::string* type = json_string_member(*object, "type");
  return type != nullptr && *type == "agent_message";
}

// The text `pick` takes from the newest line that is a JSON object with a
// string "type" and gives one; the plain-text fallback when none does.
template <typename Pick>
std::optional<std::string> newest_event_text(std::string_view output, Pick pick) {
  for (std::string_view line : lines_newest_first(output)) {
    auto event = parse_object(line);
    if (!event) continue;
    const std::string* type = json_string_member(*event, "type");
    if (type == nullptr) continue;
    // The first pick that gives a value ends the scan. A line whose pick gives nothing is skipped
    // and older lines are still tried, unlike in claude_text.
    if (auto text = pick(*event, *type)) return text;
  }
  return fallback(output);
}

// Two shapes are accepted. One is an item.completed event whose "item" is an agent_message, read
// from "text". The other is any event whose "msg" is an agent_message, read from "message". If the
// item shape matches but gives no text, that nothing is returned for the line and "msg" is not
// tried.
std::optional<std::string> codex_text(std::string_view output) {
  return newest_event_text(output, [](const AgentJson& event, const std::string& type) -> std::optional<std::string> {
    const AgentJson* item = json_object_member(event, "item");
    if (type == "item.completed" && is_agent_message(item)) return json_trimmed_string_member(*item, "text");
    const AgentJson* msg = json_object_member(event, "msg");
    if (is_agent_message(msg)) return json_trimmed_string_member(*msg, "message");
    return std::nullopt;
  });
}

std::optional<std::string> text_part(std::string_view output) {
  return newest_event_text(output, [](const AgentJson& event, const std::string& type) -> std::optional<std::string> {
    if (type != "text") return std::nullopt;
    const AgentJson* part = json_object_member(event, "part");
    // Text comes from "part" when that object holds a "text" key, and otherwise from the event
    // itself.
    const AgentJson& holder = (part != nullptr && part->contains("text")) ? *part : event;
    return json_trimmed_string_member(holder, "text");
  });
}

// Here any JSON value counts when scanning lines, so the newest line that parses is chosen even if
// it is not an object; it then gets no key lookup. The keys result, content, text and message are
// tried in that order.
std::optional<std::string> generic_text(std::string_view output) {
  std::optional<AgentJson> value = parse_agent_json(trim(output));
  if (!value) {
    for (std::string_view line : lines_newest_first(output)) {
      value = parse_agent_json(line);
      if (value) break;
    }
  }
  if (value && value->is_object()) {
    for (const char* key : {"result", "content", "text", "message"}) {
      if (auto text = json_trimmed_string_member(*value, key)) return text;
    }
  }
  return fallback(output);
}

// The whole output as an object, else the newest line that is one.
std::optional<AgentJson> last_object(std::string_view output) {
  // Each line is trimmed before parsing, unlike in the extractors, so indented object lines still
  // count.
  if (auto whole = parse_object(trim(output))) return whole;
  for (std::string_view line : lines_newest_first(output)) {
    if (auto object = parse_object(trim(line))) return object;
  }
  return std::nullopt;
}

// Any one of four markers counts: an "error" member that is present and not null; "is_error" being
// the boolean true, so a string "true" does not count; a string subtype starting with "error"; or
// a type equal to "error".
bool reports_error(const AgentJson& object) {
  const AgentJson* error = json_member(object, "error");
  if (error != nullptr && !error->is_null()) return true;
  const AgentJson* is_error = json_member(object, "is_error");
  if (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) return true;
  const std::string* subtype = json_string_member(object, "subtype");
  if (subtype != nullptr && subtype->starts_with("error")) return true;
  const std::string* type = json_string_member(object, "type");
  return type != nullptr && *type == "error";
}

}  // namespace

// Only the last object is judged, so an error object followed by a non-error object gives nothing.
// Text is taken from result, then error.message, then error as a string, then message, then the
// subtype with underscores made spaces ("error_a_b" gives "error a b"). With none of these it
// returns an empty string, which still means an error was reported.
std::optional<std::string> agent_output_error_text(std::string_view output) {
  auto object = last_object(output);
  if (!object || !reports_error(*object)) return std::nullopt;
  if (auto text = json_trimmed_string_member(*object, "result")) return text;
  if (const AgentJson* error = json_object_member(*object, "error")) {
    if (auto text = json_trimmed_string_member(*error, "message")) return text;
  }
  if (auto text = json_trimmed_string_member(*object, "error")) return text;
  if (auto text = json_trimmed_string_member(*object, "message")) return text;
  const std::string* subtype = json_string_member(*object, "subtype");
  if (subtype == nullptr) return std::string();
  std::string words = *subtype;
  std::replace(words.begin(), words.end(), '_', ' ');
  return words;
}

// OpenCode and Kilo share the text-part extractor; every kind not named here goes to the generic
// one.
std::optional<std::string> agent_output_extract_text(AgentKind kind, std::string_view output) {
  switch (kind) {
    case AgentKind::Claude: return claude_text(output);
    case AgentKind::Codex: return codex_text(output);
    case AgentKind::OpenCode:
    case AgentKind::Kilo: return text_part(output);
    default: return generic_text(output);
  }
}

}  // namespace qh
