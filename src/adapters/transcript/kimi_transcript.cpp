#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/transcript/handoff_assembly.h"
#include "adapters/transcript/record_readers.h"
#include "adapters/transcript/transcript_readers.h"
#include "adapters/shared/agent_json.h"
#include "core/text.h"
#include "core/utf8_file.h"

namespace qh {

namespace {

namespace fs = std::filesystem;

constexpr size_t kWireTurnCap = 6000;

bool string_is(const AgentJson* v, const char* key, std::string_view expected) {
  if (v == nullptr) return false;
  const std::string* s = json_string_member(*v, key);
  return s != nullptr && *s == expected;
}

std::optional<uint64_t> non_negative_integer(const AgentJson* v) {
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

// The wire log groups the conversation by user message; an undo drops whole
// groups from the end, so the turns that survive are known only at the end.
// The log is therefore replayed twice: first keeping only each group's shape
// (how many turns, whether the last is the assistant's), then keeping the
// texts of just the groups that hold the newest turns.
class WireReplay {
 public:
  // Which groups to keep texts for, and how many of their first turns to
  // skip; empty on the first replay.
  explicit WireReplay(std::map<uint64_t, uint64_t> wanted = {}) : wanted_(std::move(wanted)) {}

  void record(const AgentJson& v) {
    const std::string* type = json_string_member(v, "type");
    if (type == nullptr) return;
    if (*type == "context.append_message") {
      append_message(json_member(v, "message"));
    } else if (*type == "context.undo") {
      const auto count = non_negative_integer(json_member(v, "count"));
      if (!count) return;
      const uint64_t drop = std::min<uint64_t>(*count, groups_.size());
      groups_.resize(groups_.size() - static_cast<size_t>(drop));
      step_.reset();
    } else if (*type == "context.append_loop_event") {
      const AgentJson* e = json_member(v, "event");
      if (e == nullptr || !e->is_object()) return;
      loop_event(*e);
    }
  }

  // Which groups hold the newest turns, and how many turns of the oldest of
  // them fall outside.
  std::map<uint64_t, uint64_t> newest_groups() const {
    std::map<uint64_t, uint64_t> wanted;
    uint64_t need = kExcerptTurns;
    for (auto it = groups_.rbegin(); it != groups_.rend() && need > 0; ++it) {
      if (it->turns == 0) continue;
      const uint64_t take = std::min(need, it->turns);
      wanted[it->id] = it->turns - take;
      need -= take;
    }
    return wanted;
  }

  std::vector<TranscriptTurn> turns() {
    std::vector<TranscriptTurn> out;
    for (Group& g : groups_) {
      for (TranscriptTurn& t : g.texts) out.push_back(std::move(t));
    }
    return out;
  }

 private:
  struct Group {
    uint64_t id = 0;
    uint64_t turns = 0;
    bool last_is_assistant = false;
    uint64_t skip = 0;                 // turns before the kept ones
    bool keep = false;                 // texts kept for this group
    std::vector<TranscriptTurn> texts; // the kept turns
  };

  void start_group() {
    Group g;
    g.id = next_id_++;
    if (auto it = wanted_.find(g.id); it != wanted_.end()) {
      g.keep = true;
      g.skip = it->second;
    }
    groups_.push_back(std::move(g));
  }

  void push_turn(Group& g, TranscriptRole role, std::string_view text) {
    if (g.keep && g.turns >= g.skip) g.texts.push_back(TranscriptTurn{truncate_with_marker(text, kWireTurnCap), role});
    ++g.turns;
    g.last_is_assistant = role == TranscriptRole::Assistant;
  }

  void append_message(const AgentJson* message) {
    if (message == nullptr || !message->is_object() || !string_is(message, "role", "user")) return;
    const AgentJson* origin = json_member(*message, "origin");
    const std::string* kind = origin ? json_string_member(*origin, "kind") : nullptr;
    if (kind != nullptr) {
      if (*kind == "retry" || *kind == "injection" || *kind == "compaction_summary") return;
      if (*kind == "system_trigger") {
        if (string_is(origin, "name", "subagent") || string_is(origin, "name", "goal_continuation")) {
          start_group();
          step_.reset();
        }
        return;
      }
      if ((*kind == "plugin_command" || *kind == "skill_activation") && !string_is(origin, "trigger", "user-slash")) {
        return;
      }
    }
    start_group();
    step_.reset();
    const AgentJson* content = json_member(*message, "content");
    const std::string text = content ? content_text_concatenated(*content) : std::string();
    const std::string_view trimmed = trim(text);
    if (!trimmed.empty()) push_turn(groups_.back(), TranscriptRole::User, trimmed);
  }

  void loop_event(const AgentJson& e) {
    const std::string* type = json_string_member(e, "type");
    if (type == nullptr) return;
    if (*type == "step.begin") {
      step_.reset();
      return;
    }
    if (*type != "content.part") return;
    const AgentJson* part = json_member(e, "part");
    if (!string_is(part, "type", "text")) return;
    const std::string* part_text = json_string_member(*part, "text");
    if (part_text == nullptr) return;
    const std::string_view trimmed = trim(*part_text);
    if (trimmed.empty()) return;
    if (groups_.empty()) start_group();
    Group& g = groups_.back();
    std::optional<std::string> s;
    if (const std::string* id = json_string_member(e, "stepUuid")) s = *id;
    const bool continues = g.turns > 0 && g.last_is_assistant && step_ && s && *step_ == *s;
    if (continues) {
      // The kept text, when kept, grows; the shape does not change.
      if (g.keep && g.turns - 1 >= g.skip && !g.texts.empty()) {
        TranscriptTurn* last = wire_turn_continues(&g.texts.back(), step_, s);
        if (last != nullptr) last->text = truncate_with_marker(last->text + "\n" + std::string(trimmed), kWireTurnCap);
      }
    } else {
      push_turn(g, TranscriptRole::Assistant, trimmed);
    }
    step_ = std::move(s);
  }

  std::map<uint64_t, uint64_t> wanted_;
  std::vector<Group> groups_;
  uint64_t next_id_ = 0;
  std::optional<std::string> step_;
};

AppError kimi_error(const fs::path& path, AppError cause) {
  return std::move(cause).context(fmt::format("could not read Kimi session {}", path.string()));
}

// Replays the log up to `limit` bytes (the length the first replay saw, so
// that lines the agent appends meanwhile change nothing).
Status replay(const fs::path& path, WireReplay& r, std::optional<uint64_t> limit, uint64_t* end) {
  auto opened = LineReader::open(path);
  if (!opened.ok()) return kimi_error(path, std::move(opened).error());
  LineReader reader = std::move(opened).value();
  for (;;) {
    auto next = reader.next();
    if (!next.ok()) return kimi_error(path, std::move(next).error());
    if (!next->has_value()) break;
    const LineReader::Line& line = **next;
    if (limit && line.offset >= *limit) break;
    if (end) *end = line.offset + line.raw.size();
    if (line.oversized) continue;
    if (!is_valid_utf8(line.raw)) return kimi_error(path, invalid_utf8_error());
    auto value = parse_agent_json(line.text);
    if (value && value->is_object()) r.record(*value);
  }
  return ok_status();
}

}  // namespace

Result<HandoffTranscript> read_kimi_transcript(const SessionRef& session) {
  const fs::path& path = session.native_path;
  std::vector<TranscriptTurn> turns;
  if (path.filename() == "wire.jsonl") {
    WireReplay shape;
    uint64_t end = 0;
    QH_TRY_STATUS(replay(path, shape, std::nullopt, &end));
    WireReplay texts(shape.newest_groups());
    QH_TRY_STATUS(replay(path, texts, end, nullptr));
    turns = texts.turns();
  } else {
    auto opened = LineReader::open(path);
    if (!opened.ok()) return kimi_error(path, std::move(opened).error());
    JsonLineCursor cursor(std::move(opened).value(), JsonLineCursor::LineText::Utf8);
    RecentTurns recent;
    for (;;) {
      auto next = next_role_content_turn(cursor);
      if (!next.ok()) return kimi_error(path, std::move(next).error());
      if (!next->has_value()) break;
      recent.push(std::move(**next));
    }
    turns = recent.take();
  }
  const HandoffFidelity fidelity = turns.empty() ? HandoffFidelity::MetadataOnly : HandoffFidelity::Full;
  return finish_plain_transcript(AgentKind::Kimi, session, std::move(turns), fidelity, {});
}

}  // namespace qh
