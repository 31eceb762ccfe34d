/*
 * Turns one JSON line of a Codex rollout file into a session header, a message, or std::monostate
 * for anything else. classify_codex_rollout_line parses the line and branches on its top-level
 * "type". For response_item messages it joins the text parts of the content with newlines. When
 * injected context is dropped, user text that starts with environment context is discarded, and
 * internal-context text is cut down to its objective by extract_objective.
 */
#include "adapters/codex/rollout_line.h"

#include "adapters/codex/content_text.h"
#include "adapters/shared/agent_json.h"
#include "core/text.h"

namespace qh {

namespace {


}  // namespace

// The search for the closing tag starts after the opening one, so "a<objective> fix </objective>"
// gives " fix " without trimming, since the caller trims. A missing tag of either kind gives
// nothing, while "<objective></objective>" gives an empty string.
std::optional<std::string> extract_objective(std::string_view text) {
  constexpr std::string_view kOpen = "<objective>";
  constexpr std::string_view kClose = "</objective>";
  const size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const size_t start = open + kOpen.size();
  const size_t close = text.find(kClose, start);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, close - start));
}

CodexRolloutLine classify_codex_rollout_line(std::string_view line, InjectedContext injected) {
  auto j = parse_agent_json(line);
  // A line that fails to parse or has no string "type" is not an error; it classifies as nothing.
  if (!j) return std::monostate{};
  const std::string* type = json_string_member(*j, "type");
  if (!type) return std::monostate{};
  const AgentJson* payload = json_object_member(*j, "payload");
  if (*type == "session_meta") {
    if (!payload) return std::monostate{};
    const std::string* id = json_string_member(*payload, "id");
    const std::string* cwd = json_string_member(*payload, "cwd");
    if (!id || !cwd) return std::monostate{};
    return CodexSessionHeader{*id, *cwd};
  }
  if (*type == "event_msg") {
    if (!payload) return std::monostate{};
    const std::string* ptype = json_string_member(*payload, "type");
    const std::string* message = json_string_member(*payload, "message");
    if (!ptype || !message) return std::monostate{};
    // Any other payload type under event_msg, or a missing message, yields nothing.
    if (*ptype == "user_message") return CodexMessage{*message, false};
    if (*ptype == "agent_message") return CodexMessage{*message, true};
    return std::monostate{};
  }
  if (*type == "response_item") {
    if (!payload) return std::monostate{};
    const std::string* ptype = json_string_member(*payload, "type");
    if (!ptype || *ptype != "message") return std::monostate{};
    const std::string* role = json_string_member(*payload, "role");
    if (!role || (*role != "assistant" && *role != "user")) return std::monostate{};
    const bool assistant = *role == "assistant";
    // Content must be an array. Its text parts are joined with "\n", so parts "a" and "b" become
    // "a\nb".
    auto content = payload->find("content");
    if (content == payload->end() || !content->is_array()) return std::monostate{};
    std::string text;
    bool first = true;
    for (const std::string& part : content_text_parts(*content)) {
      if (!first) text += "\n";
      text += part;
      first = false;
    }
    // A message with no text is never emitted.
    if (text.empty()) return std::monostate{};
    // Only user text is filtered; assistant text is always kept verbatim.
    if (injected == InjectedContext::Drop && !assistant) {
      if (text.size() > 20 && text.starts_with("<environment_context>")) return std::monostate{};
      // Internal context without a complete objective is dropped entirely; otherwise only the
      // trimmed objective survives, as a user message.
      if (text.size() >= 23 && text.starts_with("<codex_internal_context")) {
        auto objective = extract_objective(text);
        if (!objective) return std::monostate{};
        return CodexMessage{std::string(trim(*objective)), false};
      }
    }
    return CodexMessage{std::move(text), assistant};
  }
  return std::monostate{};
}

}  // namespace qh
