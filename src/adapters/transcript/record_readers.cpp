#include "adapters/transcript/record_readers.h"

#include "adapters/transcript/truncate.h"
#include "adapters/transcript/turn_text.h"
#include "core/text.h"

namespace qh {

namespace {

const AgentJson* member(const AgentJson& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string joined(const std::vector<const std::string*>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += *parts[i];
  }
  return out;
}

}  // namespace

std::optional<TranscriptRole> transcript_role_from_text(std::string_view text) {
  if (text == "user") return TranscriptRole::User;
  if (text == "assistant") return TranscriptRole::Assistant;
  return std::nullopt;
}

AppError invalid_utf8_error() { return AppError("stream did not contain valid UTF-8"); }

JsonLineCursor::JsonLineCursor(LineReader reader, bool require_utf8)
    : reader_(std::move(reader)), require_utf8_(require_utf8) {}

Result<std::optional<AgentJson>> JsonLineCursor::next() {
  for (;;) {
    QH_TRY_ASSIGN(line, reader_.next());
    if (!line) return std::optional<AgentJson>();
    line_ = *line;
    if (require_utf8_ && !is_valid_utf8(line_.raw)) return invalid_utf8_error();
    auto value = parse_agent_json(line_.text);
    if (value) return value;
  }
}

std::string content_text_newline_joined(const AgentJson& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::vector<const std::string*> parts;
  for (const auto& e : content) {
    if (const std::string* t = json_string_member(e, "text")) parts.push_back(t);
  }
  return joined(parts, "\n");
}

std::vector<const std::string*> typed_text_parts(const AgentJson& array) {
  std::vector<const std::string*> out;
  if (!array.is_array()) return out;
  for (const auto& e : array) {
    const std::string* type = json_string_member(e, "type");
    if (type == nullptr || *type != "text") continue;
    if (const std::string* t = json_string_member(e, "text")) out.push_back(t);
  }
  return out;
}

std::vector<const std::string*> text_blocks(const AgentJson& array) {
  std::vector<const std::string*> out;
  if (!array.is_array()) return out;
  for (const auto& e : array) {
    if (!e.is_object()) continue;
    const std::string* type = json_string_member(e, "type");
    if (type != nullptr && *type != "text") continue;
    if (const std::string* t = json_string_member(e, "text")) out.push_back(t);
  }
  return out;
}

std::string content_text_concatenated(const AgentJson& content) {
  if (content.is_string()) return content.get<std::string>();
  return joined(typed_text_parts(content), "");
}

std::optional<TranscriptTurn> role_content_turn(const AgentJson& line) {
  const std::string* role_text = json_string_member(line, "role");
  if (role_text == nullptr) return std::nullopt;
  const auto role = transcript_role_from_text(*role_text);
  if (!role) return std::nullopt;
  const AgentJson* content = member(line, "content");
  const std::string text = content ? content_text_concatenated(*content) : std::string();
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  return TranscriptTurn{truncate_with_marker(trimmed, kRoleContentCap), *role};
}

std::optional<TranscriptTurn> hermes_turn(const AgentJson& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string* role_text = json_string_member(value, "role");
  if (role_text == nullptr) role_text = json_string_member(value, "type");
  if (role_text == nullptr) return std::nullopt;
  const auto role = transcript_role_from_text(*role_text);
  if (!role) return std::nullopt;
  std::string text;
  if (const AgentJson* content = member(value, "content")) {
    if (content->is_string()) {
      text = content->get<std::string>();
    } else if (content->is_array()) {
      text = joined(text_blocks(*content), "\n");
    }
  }
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  return TranscriptTurn{truncate_with_marker(trimmed, kStoredMessageCap), *role};
}

void hermes_line_turns(const AgentJson& line, std::string_view session_id,
                       const std::function<void(TranscriptTurn&&)>& sink) {
  if (!line.is_object()) return;
  for (const char* key : {"session_id", "sessionId", "session", "conversation_id"}) {
    const AgentJson* v = member(line, key);
    if (v == nullptr) continue;
    if (v->is_string() && v->get_ref<const std::string&>() != session_id) return;
    break;
  }
  const AgentJson* messages = member(line, "messages");
  if (messages != nullptr && messages->is_array()) {
    for (const auto& m : *messages) {
      if (auto turn = hermes_turn(m)) sink(std::move(*turn));
    }
    return;
  }
  if (auto turn = hermes_turn(line)) sink(std::move(*turn));
}

std::vector<TranscriptTurn> read_hermes_transcript_turns(std::string_view text, std::string_view session_id) {
  std::vector<TranscriptTurn> out;
  JsonLineCursor cursor(LineReader::from_text(text));
  for (;;) {
    auto next = cursor.next();
    if (!next.ok() || !next->has_value()) break;
    hermes_line_turns(**next, session_id, [&](TranscriptTurn&& t) { out.push_back(std::move(t)); });
  }
  return out;
}

std::optional<AgentJson> session_message_value(std::string_view type, std::string_view data) {
  auto value = parse_agent_json(data);
  if (!value || !value->is_object()) return std::nullopt;
  (*value)["type"] = std::string(type);
  return value;
}

std::optional<TranscriptTurn> session_message_value_to_turn(const AgentJson& value) {
  const AgentJson* info = member(value, "info");
  const AgentJson& header = info ? *info : value;
  const std::string* role_text = json_string_member(header, "role");
  if (role_text == nullptr) role_text = json_string_member(header, "type");
  if (role_text == nullptr) return std::nullopt;
  const auto role = transcript_role_from_text(*role_text);
  if (!role) return std::nullopt;
  if (const std::string* text = json_string_member(value, "text")) {
    if (text->empty()) return std::nullopt;
    return TranscriptTurn{truncate_with_marker(*text, kStoredMessageCap), *role};
  }
  const AgentJson* source = member(value, "content");
  if (source == nullptr) source = member(value, "parts");
  if (source == nullptr || !source->is_array()) return std::nullopt;
  const std::string text = joined(typed_text_parts(*source), "\n");
  if (text.empty()) return std::nullopt;
  return TranscriptTurn{truncate_with_marker(text, kStoredMessageCap), *role};
}

std::vector<TranscriptTurn> session_message_values_to_turns(const std::vector<AgentJson>& values) {
  std::vector<TranscriptTurn> out;
  for (const AgentJson& v : values) {
    if (auto t = session_message_value_to_turn(v)) out.push_back(std::move(*t));
  }
  return out;
}

bool is_injected_context_message(std::string_view text) { return TurnText::of(text).is_injected_context(); }

bool turn_is_first_sighting(std::set<std::string>& seen, std::string_view key, TranscriptRole role) {
  std::string k(key);
  k += ':';
  k += transcript_role_debug_name(role);
  return seen.insert(std::move(k)).second;
}

TranscriptTurn* wire_turn_continues(TranscriptTurn* last, const std::optional<std::string>& remembered_step,
                                    const std::optional<std::string>& current_step) {
  if (last == nullptr || last->role != TranscriptRole::Assistant) return nullptr;
  if (!remembered_step || !current_step || *remembered_step != *current_step) return nullptr;
  return last;
}

}  // namespace qh
