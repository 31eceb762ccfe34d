#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "adapters/transcript/handoff_assembly.h"
#include "adapters/transcript/record_readers.h"
#include "adapters/transcript/transcript_readers.h"
#include "core/text.h"

namespace qh {

namespace {

constexpr std::string_view kPiLine =
    "Only Pi's active user/assistant text branch was extracted; tool state and abandoned branches were omitted.";
constexpr size_t kPiTurnCap = 2000;

// Where a record lies in the file, and its parent; the record itself is read
// again only if it ends up on the active branch near the leaf.
struct RecordPlace {
  uint64_t offset = 0;
  size_t length = 0;
  std::optional<std::string> parent;
};

std::optional<TranscriptTurn> pi_turn(const AgentJson& record) {
  const AgentJson* message = &record;
  if (auto it = record.find("message"); it != record.end()) message = &*it;
  if (!message->is_object()) return std::nullopt;
  const std::string* role_text = json_string_member(*message, "role");
  if (role_text == nullptr) return std::nullopt;
  const auto role = transcript_role_from_text(*role_text);
  if (!role) return std::nullopt;
  auto content = message->find("content");
  const std::string text = content == message->end() ? std::string() : content_text_newline_joined(*content);
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  return TranscriptTurn{truncate_with_marker(trimmed, kPiTurnCap), *role};
}

}  // namespace

Result<HandoffTranscript> read_pi_transcript(const SessionRef& session) {
  QH_TRY_ASSIGN(reader, LineReader::open(session.native_path));
  JsonLineCursor cursor(std::move(reader), JsonLineCursor::LineText::Utf8);

  // A session is a tree; index every record by id (a later record with the
  // same id replaces an earlier one) and remember the last one as the leaf.
  std::unordered_map<std::string, RecordPlace> index;
  std::optional<std::string> leaf;
  for (;;) {
    QH_TRY_ASSIGN(value, cursor.next_json_line_value());
    if (!value) break;
    const LineReader::Line& line = cursor.line();
    const std::string* id = json_string_member(*value, "id");
    if (id == nullptr) continue;
    RecordPlace place{line.offset, line.text.size(), std::nullopt};
    if (const std::string* parent = json_string_member(*value, "parentId")) place.parent = *parent;
    index[*id] = std::move(place);
    leaf = *id;
  }

  // The active branch, from the leaf up; a cycle ends it.
  std::vector<const RecordPlace*> branch;
  if (leaf) {
    std::unordered_set<std::string> visited;
    std::string current = *leaf;
    for (;;) {
      if (!visited.insert(current).second) break;
      const RecordPlace& place = index.at(current);
      branch.push_back(&place);
      if (!place.parent) break;
      auto it = index.find(*place.parent);
      if (it == index.end()) break;
      current = it->first;
    }
  }

  // The newest turns lie nearest the leaf.
  std::vector<TranscriptTurn> newest_first;
  for (const RecordPlace* place : branch) {
    if (newest_first.size() == kExcerptTurns) break;
    QH_TRY_ASSIGN(text, cursor.reader().read_at(place->offset, place->length));
    auto value = parse_agent_json(text);
    if (!value || !value->is_object()) continue;
    if (auto turn = pi_turn(*value)) newest_first.push_back(std::move(*turn));
  }
  std::vector<TranscriptTurn> turns(std::make_move_iterator(newest_first.rbegin()),
                                    std::make_move_iterator(newest_first.rend()));
  const bool has_turns = !turns.empty();
  return finish_plain_transcript(AgentKind::Pi, session, std::move(turns), plain_fidelity(has_turns),
                                 {std::string(kPiLine)});
}

}  // namespace qh
