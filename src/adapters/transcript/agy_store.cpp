#include "adapters/transcript/agy_store.h"

#include <deque>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "adapters/shared/workspace_match.h"
#include "adapters/transcript/protobuf_wire.h"
#include "adapters/transcript/record_readers.h"
#include "core/text.h"
#include "logging/logging.h"
#include "store/sqlite_db.h"
#include "store/statement.h"
#include "store/transaction.h"

namespace qh {

namespace {

namespace fs = std::filesystem;

constexpr size_t kProbeMinChars = 16;
constexpr size_t kProbeChars = 48;
constexpr size_t kAssistantMinChars = 80;


// Texts that are never a message: empty, JSON-looking, URLs, absolute paths
// and identifiers.
bool passes_text_filter(std::string_view trimmed) {
  if (trimmed.empty()) return false;
  if (trimmed.starts_with("{") || trimmed.starts_with("[")) return false;
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return false;
  if (trimmed.starts_with("/")) return false;
  return !is_uuid_text(trimmed);
}

// A step type and the field path of a text within its payload; ordered by
// step type, then by path (a prefix first).
struct AgyTextLocation {
  int64_t step_type = 0;
  std::vector<uint32_t> path;
  auto operator<=>(const AgyTextLocation&) const = default;
  bool operator==(const AgyTextLocation&) const = default;
};

struct AgyStepRow {
  int64_t step_type = 0;
  std::vector<ProtobufTextHit> hits;
};

// The steps of one conversation database, read in order as often as needed
// inside one read transaction, so every pass sees the same rows.
class StepsDb {
 public:
  bool open(const fs::path& file) {
    file_ = file;
    auto db = sqlite_open_foreign_readonly(file);
    if (!db.ok()) return unread(db.error());
    db_ = std::move(db).value();
    auto txn = ReadTransaction::begin(db_.get());
    if (!txn.ok()) return unread(txn.error());
    txn_.emplace(std::move(txn).value());
    auto stmt = Statement::prepare(db_.get(), "SELECT step_type, step_payload FROM steps ORDER BY idx");
    if (!stmt.ok()) return unread(stmt.error());
    stmt_ = std::move(stmt).value();
    return true;
  }

  // Calls `each` for every usable row in order; a step that fails ends the
  // pass as if the rows ended there.
  template <typename F>
  void for_each_row(F&& each) {
    (void)stmt_.reset();
    for (;;) {
      auto more = stmt_.step();
      if (!more.ok()) {
        log_record(LogLevel::Debug,
                   fmt::format("reading {} stopped early: {}", display_path(file_), more.error().to_string()));
        return;
      }
      if (!*more) return;
      if (stmt_.column_kind(0) != ColumnKind::Integer) continue;
      const ColumnKind payload_kind = stmt_.column_kind(1);
      if (payload_kind != ColumnKind::Blob && payload_kind != ColumnKind::Null) continue;
      AgyStepRow row;
      row.step_type = stmt_.column_int64(0);
      const std::string_view payload = stmt_.column_blob(1);
      if (!payload.empty() && payload.size() <= kAgyMaxPayload) {
        std::vector<uint32_t> path;
        collect_protobuf_strings(payload, path, 0, row.hits);
      }
      each(std::move(row));
    }
  }

 private:
  bool unread(const AppError& e) const {
    log_record(LogLevel::Debug, fmt::format("could not read {}: {}", display_path(file_), e.to_string()));
    return false;
  }

  fs::path file_;
  // Declared in the order they are set up, so they end in reverse.
  SqliteDb db_;
  std::optional<ReadTransaction> txn_;
  Statement stmt_;
};

template <typename V>
const AgyTextLocation* greatest_max(const std::map<AgyTextLocation, V>& m) {
  const AgyTextLocation* best = nullptr;
  const V* best_value = nullptr;
  // Ascending order with ">=" leaves the greatest location among ties.
  for (const auto& [loc, v] : m) {
    if (best == nullptr || !(v < *best_value)) {
      best = &loc;
      best_value = &v;
    }
  }
  return best;
}

}  // namespace

namespace {

// The next history entry of the workspace (and conversation, when given).
Result<std::optional<AgentJson>> next_agy_history_entry(JsonLineCursor& cursor, const WorkspaceMatcher& workspace,
                                                        const std::optional<std::string>& conversation_id) {
  for (;;) {
    QH_TRY_ASSIGN(next, cursor.next_json_line_value());
    if (!next) return next;
    const std::string* ws = json_string_member(*next, "workspace");
    if (ws == nullptr || !workspace.names(file_uri_to_path(*ws))) continue;
    if (conversation_id) {
      const std::string* conv = json_string_member(*next, "conversationId");
      if (conv == nullptr || *conv != *conversation_id) continue;
    }
    return next;
  }
}

}  // namespace

bool for_each_agy_history_prompt(const fs::path& dir, const fs::path& workspace,
                                 const std::optional<std::string>& conversation_id,
                                 const std::function<void(int64_t, std::string_view)>& each) {
  const fs::path history = dir / "history.jsonl";
  const auto unread = [&](const AppError& e) {
    log_record(LogLevel::Debug, fmt::format("could not read {}: {}", display_path(history), e.to_string()));
    return false;
  };
  auto opened = LineReader::open(history);
  if (!opened.ok()) return unread(opened.error());
  JsonLineCursor cursor(std::move(opened).value(), JsonLineCursor::LineText::Utf8);
  const WorkspaceMatcher matcher(workspace);
  for (;;) {
    auto next = next_agy_history_entry(cursor, matcher, conversation_id);
    if (!next.ok()) return unread(next.error());
    if (!next->has_value()) return true;
    const AgentJson& entry = **next;
    int64_t ts = 0;
    if (auto it = entry.find("timestamp"); it != entry.end()) {
      if (it->is_number_unsigned()) {
        const uint64_t u = it->get<uint64_t>();
        ts = u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
      } else if (it->is_number_integer()) {
        ts = it->get<int64_t>();
      }
    }
    const std::string* display = json_string_member(entry, "display");
    if (display == nullptr) continue;
    const std::string_view trimmed = trim(*display);
    if (trimmed.empty()) continue;
    each(ts, trimmed);
  }
}

std::vector<TranscriptTurn> read_agy_prompt_history(const fs::path& dir, const fs::path& workspace,
                                                    const std::optional<std::string>& conversation_id,
                                                    size_t keep_newest) {
  // The newest entries by (timestamp, file order): a stable sort's tail.
  std::map<std::pair<int64_t, uint64_t>, std::string> newest;
  uint64_t seq = 0;
  const bool ok = for_each_agy_history_prompt(dir, workspace, conversation_id, [&](int64_t ts, std::string_view text) {
    if (keep_newest == 0) return;
    newest.emplace(std::make_pair(ts, seq++), truncate_with_marker(text, kAgyTurnCap));
    if (newest.size() > keep_newest) newest.erase(newest.begin());
  });
  std::vector<TranscriptTurn> out;
  if (!ok) return out;
  for (auto& [key, text] : newest) out.push_back(TranscriptTurn{std::move(text), TranscriptRole::User});
  return out;
}

namespace {

// The first characters of the session's own prompts from the prompt history,
// used to recognise where a prompt sits in the step payloads.
std::set<std::string> agy_prompt_probes(const fs::path& dir, const SessionRef& session) {
  std::set<std::string> probes;
  const bool history_ok = for_each_agy_history_prompt(dir, session.cwd, session.id, [&](int64_t, std::string_view p) {
    if (utf8_char_count(p) >= kProbeMinChars) probes.insert(str_take_chars(p, kProbeChars));
  });
  if (!history_ok) probes.clear();
  return probes;
}

// Where the user's prompts sit: the location holding the most probe matches.
std::optional<AgyTextLocation> locate_user_prompts(StepsDb& db, const std::set<std::string>& probes) {
  std::map<AgyTextLocation, uint64_t> user_counts;
  uint64_t rows = 0;
  db.for_each_row([&](const AgyStepRow& row) {
    ++rows;
    for (const ProtobufTextHit& hit : row.hits) {
      for (const std::string& probe : probes) {
        if (hit.text.find(probe) != std::string::npos) {
          ++user_counts[AgyTextLocation{row.step_type, hit.path}];
          break;
        }
      }
    }
  });
  if (rows == 0 || probes.empty() || user_counts.empty()) return std::nullopt;
  return *greatest_max(user_counts);
}

// How often a location held a long text in the last step before a user
// prompt, and how many characters it held in all.
struct ReplyStats {
  uint64_t final_replies = 0;
  uint64_t chars = 0;
  bool operator<(const ReplyStats& o) const {
    return final_replies != o.final_replies ? final_replies < o.final_replies : chars < o.chars;
  }
};

// Whether a step is the last one before the user speaks again.
enum class StepPosition { Inner, LastBeforeUser };

void weigh_reply_texts(const AgyStepRow& row, StepPosition position, const AgyTextLocation& user,
                       std::map<AgyTextLocation, ReplyStats>& stats) {
  for (const ProtobufTextHit& hit : row.hits) {
    AgyTextLocation loc{row.step_type, hit.path};
    if (loc == user) continue;
    const size_t chars = utf8_char_count(hit.text);
    if (chars < kAssistantMinChars || !passes_text_filter(trim(hit.text))) continue;
    ReplyStats& s = stats[std::move(loc)];
    s.chars += chars;
    if (position == StepPosition::LastBeforeUser) ++s.final_replies;
  }
}

// Where the assistant's replies sit: long texts in the last step before a
// user prompt.
std::optional<AgyTextLocation> locate_assistant_replies(StepsDb& db, const AgyTextLocation& user) {
  std::map<AgyTextLocation, ReplyStats> stats;
  std::optional<AgyStepRow> previous;
  db.for_each_row([&](AgyStepRow&& row) {
    if (previous) {
      const auto position = row.step_type == user.step_type ? StepPosition::LastBeforeUser : StepPosition::Inner;
      weigh_reply_texts(*previous, position, user, stats);
    }
    previous = std::move(row);
  });
  if (previous) weigh_reply_texts(*previous, StepPosition::LastBeforeUser, user, stats);
  std::map<AgyTextLocation, ReplyStats> candidates;
  for (auto& [loc, s] : stats) {
    if (s.final_replies > 0) candidates.emplace(loc, s);
  }
  if (candidates.empty()) return std::nullopt;
  return *greatest_max(candidates);
}

// The newest `keep_newest` turns read from the two locations; nothing when no
// assistant turn was found at all.
std::optional<std::vector<TranscriptTurn>> collect_agy_turns(StepsDb& db, const AgyTextLocation& user,
                                                             const AgyTextLocation& assistant, size_t keep_newest) {
  std::deque<TranscriptTurn> turns;
  bool assistant_turn = false;
  db.for_each_row([&](const AgyStepRow& row) {
    const std::vector<uint32_t>* wanted = nullptr;
    TranscriptRole role = TranscriptRole::User;
    if (row.step_type == user.step_type) {
      wanted = &user.path;
    } else if (row.step_type == assistant.step_type) {
      wanted = &assistant.path;
      role = TranscriptRole::Assistant;
    } else {
      return;
    }
    for (const ProtobufTextHit& hit : row.hits) {
      if (hit.path != *wanted) continue;
      const std::string_view trimmed = trim(hit.text);
      if (passes_text_filter(trimmed)) {
        if (role == TranscriptRole::Assistant) assistant_turn = true;
        if (keep_newest > 0) {
          turns.push_back(TranscriptTurn{truncate_with_marker(trimmed, kAgyTurnCap), role});
          if (turns.size() > keep_newest) turns.pop_front();
        }
      }
      break;
    }
  });
  if (!assistant_turn) return std::nullopt;
  return std::vector<TranscriptTurn>(std::make_move_iterator(turns.begin()), std::make_move_iterator(turns.end()));
}

}  // namespace

std::optional<std::vector<TranscriptTurn>> read_agy_step_transcript(const fs::path& dir, const SessionRef& session,
                                                                   size_t keep_newest) {
  StepsDb db;
  if (!db.open(dir / "conversations" / (session.id + ".db"))) return std::nullopt;
  const auto user = locate_user_prompts(db, agy_prompt_probes(dir, session));
  if (!user) return std::nullopt;
  const auto assistant = locate_assistant_replies(db, *user);
  if (!assistant) return std::nullopt;
  return collect_agy_turns(db, *user, *assistant, keep_newest);
}

}  // namespace qh
