/*
 * Turns agents' JSON records into conversation turns. JsonLineCursor pulls parseable JSON values
 * off a LineReader, and the content helpers flatten a message's content (a string or an array of
 * parts) into one text. The per-format readers cover role/content lines, Hermes transcripts,
 * stored-message rows and exported messages; each picks a role, trims the text, drops empty texts
 * and caps the length with truncate_with_marker. The next_* part iterators advance an index held
 * by the caller, so all_of can drain either of them with one loop.
 */
#include "adapters/transcript/record_readers.h"

#include <fmt/format.h>

#include "adapters/transcript/turn_text.h"
#include "adapters/shared/agent_json.h"
#include "core/text.h"
#include "core/utf8_file.h"
#include "logging/logging.h"
#include "store/statement.h"

namespace qh {

namespace {

// The separator goes only between parts: {"a","b"} joined with "\n" gives "a\nb", and an empty
// list gives "".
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

JsonLineCursor::JsonLineCursor(LineReader reader, LineText text, uint64_t* malformed)
    : reader_(std::move(reader)), require_utf8_(text == LineText::Utf8), malformed_(malformed) {}

Result<std::optional<AgentJson>> JsonLineCursor::next_json_line_value() {
  // Skips oversized lines and lines that do not parse; only the end of input, a read error or,
  // with Utf8, an invalid line leaves the loop.
  for (;;) {
    QH_TRY_ASSIGN(line, reader_.next());
    if (!line) return std::optional<AgentJson>();
    // Stored before the checks, so line() after a returned value describes the line that value
    // came from.
    line_ = *line;
    if (line_.oversized) {
      if (malformed_) ++*malformed_;
      continue;
    }
    // The check runs on the raw bytes, and a failing line ends the whole reading rather than being
    // skipped.
    if (require_utf8_ && !is_valid_utf8(line_.raw)) return invalid_utf8_error();
    auto value = parse_agent_json(line_.text);
    if (value) return value;
    // Lines that are blank or whitespace-only are passed over without being counted as malformed.
    if (malformed_ && !trim(line_.text).empty()) ++*malformed_;
  }
}

std::string content_text_newline_joined(const AgentJson& content) {
  // A string content is returned untrimmed; trimming is left to the callers.
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::vector<const std::string*> parts;
  for (const auto& e : content) {
    if (const std::string* t = json_string_member(e, "text")) parts.push_back(t);
  }
  return joined(parts, "\n");
}

const std::string* next_typed_text_part(const AgentJson& array, size_t& pos) {
  if (!array.is_array()) return nullptr;
  while (pos < array.size()) {
    // `pos` moves past every element examined, including skipped ones, so the next call resumes
    // just after the element returned.
    const AgentJson& e = array[pos++];
    const std::string* type = json_string_member(e, "type");
    if (type == nullptr || *type != "text") continue;
    if (const std::string* t = json_string_member(e, "text")) return t;
  }
  return nullptr;
}

const std::string* next_text_block(const AgentJson& array, size_t& pos) {
  if (!array.is_array()) return nullptr;
  while (pos < array.size()) {
    const AgentJson& e = array[pos++];
    if (!e.is_object()) continue;
    const std::string* type = json_string_member(e, "type");
    // An element without a string "type" passes this test and is taken if it has a string "text";
    // next_typed_text_part would skip it.
    if (type != nullptr && *type != "text") continue;
    if (const std::string* t = json_string_member(e, "text")) return t;
  }
  return nullptr;
}

namespace {

// Calls `next` until it returns null. The pointers point into `array` and are valid only while
// that value lives.
std::vector<const std::string*> all_of(const AgentJson& array,
                                       const std::string* (*next)(const AgentJson&, size_t&)) {
  std::vector<const std::string*> out;
  size_t pos = 0;
  while (const std::string* t = next(array, pos)) out.push_back(t);
  return out;
}

}  // namespace

std::string content_text_concatenated(const AgentJson& content) {
  if (content.is_string()) return content.get<std::string>();
  // Parts are joined with no separator: [{"type":"text","text":"Hel"},{"type":"text","text":"lo"}]
  // gives "Hello".
  return joined(all_of(content, next_typed_text_part), "");
}

Result<std::optional<TranscriptTurn>> next_role_content_turn(JsonLineCursor& cursor) {
  // Lines without a user or assistant role, or with blank text, are skipped, so one call may
  // consume many lines; cursor errors are returned straight away.
  for (;;) {
    QH_TRY_ASSIGN(line, cursor.next_json_line_value());
    if (!line) return std::optional<TranscriptTurn>();
    const std::string* role_text = json_string_member(*line, "role");
    if (role_text == nullptr) continue;
    const auto role = transcript_role_from_text(*role_text);
    if (!role) continue;
    const AgentJson* content = json_member(*line, "content");
    const std::string text = content ? content_text_concatenated(*content) : std::string();
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) continue;
    return std::optional<TranscriptTurn>(TranscriptTurn{truncate_with_marker(trimmed, kRoleContentCap), *role});
  }
}

void push_hermes_turn(const AgentJson& value, std::vector<TranscriptTurn>& list) {
  if (!value.is_object()) return;
  const std::string* role_text = json_string_member(value, "role");
  // "type" stands in for a missing "role", so {"type":"assistant","content":"hi"} gives an
  // assistant turn "hi".
  if (role_text == nullptr) role_text = json_string_member(value, "type");
  if (role_text == nullptr) return;
  const auto role = transcript_role_from_text(*role_text);
  if (!role) return;
  std::string text;
  if (const AgentJson* content = json_member(value, "content")) {
    if (content->is_string()) {
      text = content->get<std::string>();
    } else if (content->is_array()) {
      text = joined(all_of(*content, next_text_block), "\n");
    }
  }
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return;
  list.push_back(TranscriptTurn{truncate_with_marker(trimmed, kStoredMessageCap), *role});
}

void hermes_line_turns(const AgentJson& line, std::string_view session_id,
                       const std::function<void(TranscriptTurn&&)>& sink) {
  if (!line.is_object()) return;
  // Only the first of these keys that is present is consulted. A string value that differs from
  // `session_id` drops the whole line, while a non-string value or no key at all keeps the line.
  // For example, "session_id":"a" read for session "b" yields nothing.
  for (const char* key : {"session_id", "sessionId", "session", "conversation_id"}) {
    const AgentJson* v = json_member(line, key);
    if (v == nullptr) continue;
    if (v->is_string() && v->get_ref<const std::string&>() != session_id) return;
    break;
  }
  std::vector<TranscriptTurn> turns;
  const AgentJson* messages = json_member(line, "messages");
  // A line with a "messages" array gives one turn per usable element; any other line is read as a
  // single message.
  if (messages != nullptr && messages->is_array()) {
    for (const auto& m : *messages) push_hermes_turn(m, turns);
  } else {
    push_hermes_turn(line, turns);
  }
  for (TranscriptTurn& t : turns) sink(std::move(t));
}

std::vector<TranscriptTurn> read_hermes_transcript_turns(std::string_view text, std::string_view session_id) {
  std::vector<TranscriptTurn> out;
  JsonLineCursor cursor(LineReader::from_text(text));
  for (;;) {
    auto next = cursor.next_json_line_value();
    // A read error ends the reading with the turns gathered so far and a debug log entry, instead
    // of failing.
    if (!next.ok()) {
      log_record(LogLevel::Debug, fmt::format("Hermes session {} transcript read stopped early: {}", session_id,
                                              next.error().to_string()));
      break;
    }
    if (!next->has_value()) break;
    hermes_line_turns(**next, session_id, [&](TranscriptTurn&& t) { out.push_back(std::move(t)); });
  }
  return out;
}

std::optional<AgentJson> next_session_message_value(Statement& rows) {
  for (;;) {
    // Column 0 holds the type and column 1 the JSON data; a stepping error is logged and treated
    // like the end of the rows.
    auto row = rows.step();
    if (!row.ok()) {
      log_record(LogLevel::Debug, fmt::format("session messages read stopped early: {}", row.error().to_string()));
      return std::nullopt;
    }
    if (!*row) return std::nullopt;
    const auto type = rows.column_if_text(0);
    const auto data = rows.column_if_text(1);
    if (!type || !data) continue;
    auto value = parse_agent_json(*data);
    if (!value || !value->is_object()) continue;
    (*value)["type"] = *type;
    return value;
  }
}

std::optional<TranscriptTurn> session_message_value_to_turn(const AgentJson& value) {
  const AgentJson* info = json_member(value, "info");
  // The role comes from the "info" header when one is present (export shape), otherwise from the
  // value itself (store shape); the text is always read from the value.
  const AgentJson& header = info ? *info : value;
  const std::string* role_text = json_string_member(header, "role");
  if (role_text == nullptr) role_text = json_string_member(header, "type");
  if (role_text == nullptr) return std::nullopt;
  const auto role = transcript_role_from_text(*role_text);
  if (!role) return std::nullopt;
  // A string "text" wins over the content or parts arrays, and an empty one yields no turn even if
  // those arrays hold text. Unlike the other readers, this text is not trimmed.
  if (const std::string* text = json_string_member(value, "text")) {
    if (text->empty()) return std::nullopt;
    return TranscriptTurn{truncate_with_marker(*text, kStoredMessageCap), *role};
  }
  const AgentJson* source = json_member(value, "content");
  // "content" is used whenever it is present, so "parts" is consulted only when "content" is
  // absent; a "content" that is not an array yields nothing.
  if (source == nullptr) source = json_member(value, "parts");
  if (source == nullptr || !source->is_array()) return std::nullopt;
  const std::string text = joined(all_of(*source, next_typed_text_part), "\n");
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

// The role is part of the key, so the same key seen once as user and once as assistant counts as
// two first sightings.
bool turn_is_first_sighting(std::set<std::string>& seen, std::string_view key, TranscriptRole role) {
  std::string k(key);
  k += ':';
  k += transcript_role_debug_name(role);
  return seen.insert(std::move(k)).second;
}

// Returns `last` itself, so the caller can append to it. Two absent step ids never match, so
// without step ids every text starts a new turn.
TranscriptTurn* wire_turn_continues(TranscriptTurn* last, const std::optional<std::string>& remembered_step,
                                    const std::optional<std::string>& current_step) {
  if (last == nullptr || last->role != TranscriptRole::Assistant) return nullptr;
  if (!remembered_step || !current_step || *remembered_step != *current_step) return nullptr;
  return last;
}

}  // namespace qh
