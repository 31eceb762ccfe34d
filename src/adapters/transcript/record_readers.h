#pragma once
// The small readers that turn agents' JSON records into conversation turns.
// None of them fails: a record of the wrong shape simply yields nothing.
// Include only from .cpp files: it brings in the JSON library.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/shared/agent_json.h"
#include "adapters/transcript/handoff_transcript.h"
#include "base/result.h"
#include "core/line_reader.h"

namespace qh {

class Statement;

inline constexpr size_t kStoredMessageCap = 2000;  // Hermes turns, stored message records
inline constexpr size_t kRoleContentCap = 6000;    // role/content lines

// The role of an exact "user" or "assistant"; nothing for any other text.
std::optional<TranscriptRole> transcript_role_from_text(std::string_view text);

// Goes through a JSON Lines source and hands over each line that parses as
// one JSON value (of any type); lines that do not are skipped. With
// `LineText::Utf8`, a line that is not valid UTF-8 fails the whole reading
// instead ("stream did not contain valid UTF-8"), as reading the file whole
// as text would. Read errors are returned as they are. With `malformed`,
// every oversized line and every non-blank line that does not parse adds one
// there.
class JsonLineCursor {
 public:
  // What a line's bytes must be.
  enum class LineText { AnyBytes, Utf8 };
  explicit JsonLineCursor(LineReader reader, LineText text = LineText::AnyBytes, uint64_t* malformed = nullptr);
  // The next line that parses, whatever its JSON type; nothing at the end.
  Result<std::optional<AgentJson>> next_json_line_value();
  // The line the last value came from.
  const LineReader::Line& line() const { return line_; }
  // For reading back a line by its offset.
  const LineReader& reader() const { return reader_; }

 private:
  LineReader reader_;
  bool require_utf8_;
  uint64_t* malformed_;
  LineReader::Line line_;
};

// A string as it is; from an array, the "text" of every object element that
// has a string "text" (any "type"), joined with "\n"; otherwise "".
std::string content_text_newline_joined(const AgentJson& content);
// A string as it is; from an array, the texts of its "text"-typed elements
// concatenated; otherwise "".
std::string content_text_concatenated(const AgentJson& content);
// From element `pos` of an array on: the "text" of the next element that is
// an object typed "text" with a string "text" (`pos` then lies after it), or
// nothing at the end.
const std::string* next_typed_text_part(const AgentJson& array, size_t& pos);
// Likewise for the next object element whose "type" is absent, not a
// string, or "text", and that has a string "text".
const std::string* next_text_block(const AgentJson& array, size_t& pos);

// The next role/content line's turn: "user" or "assistant" role, content
// concatenated and trimmed, empty skipped, capped at 6000 bytes.
Result<std::optional<TranscriptTurn>> next_role_content_turn(JsonLineCursor& cursor);

// The turns of one line of a Hermes cached transcript, filtered to the
// wanted session, handed to `sink` in order.
void hermes_line_turns(const AgentJson& line, std::string_view session_id,
                       const std::function<void(TranscriptTurn&&)>& sink);
// Appends zero or one turn from one Hermes message value.
void push_hermes_turn(const AgentJson& value, std::vector<TranscriptTurn>& list);
// Every turn of a Hermes cached transcript held in memory.
std::vector<TranscriptTurn> read_hermes_transcript_turns(std::string_view text, std::string_view session_id);

// The next row of the stored-message query (type, data) as a message object
// with "type" set to the type column; rows whose columns are not both text,
// or whose data is not a JSON object, are passed over. Nothing at the end
// (or when stepping fails).
std::optional<AgentJson> next_session_message_value(Statement& rows);
// A message of an export ("info" header and "parts") or of the store.
std::optional<TranscriptTurn> session_message_value_to_turn(const AgentJson& value);
std::vector<TranscriptTurn> session_message_values_to_turns(const std::vector<AgentJson>& values);

// A user message the agent injected (environment context, AGENTS.md or
// permissions instructions) rather than one the user typed.
bool is_injected_context_message(std::string_view text);

// Adds "{key}:{User|Assistant}" to the set; true when it was not there.
bool turn_is_first_sighting(std::set<std::string>& seen, std::string_view key, TranscriptRole role);

// The last turn when a new assistant text continues it: it is an assistant
// turn and both step ids are present and equal.
TranscriptTurn* wire_turn_continues(TranscriptTurn* last, const std::optional<std::string>& remembered_step,
                                    const std::optional<std::string>& current_step);

}  // namespace qh
