/*
 * Links Antigravity conversations to a workspace through three indexes: the recent-conversations
 * map, the prompt history and the summaries database. An id counts only if its
 * conversations/<id>.db file exists. find_latest_antigravity_session tries the indexes in that
 * order and returns from the first that yields an existing file; an index it cannot read is logged
 * and passed over. inventory_antigravity_sessions instead collects the ids from all three and
 * fails when a store cannot be read. It also records every .db file of the conversations directory
 * as a store path.
 */
#include "adapters/shared/antigravity_sessions.h"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "adapters/shared/agent_json.h"
#include "adapters/shared/antigravity_summaries.h"
#include "adapters/shared/store_files.h"
#include "adapters/shared/tree_walk.h"
#include "adapters/shared/workspace_match.h"
#include "core/text.h"
#include "logging/logging.h"
#include "store/sqlite_db.h"
#include "store/statement.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

fs::path conversation_file(const fs::path& cfg, std::string_view id) {
  // The id becomes a file name, so callers check it with usable_conversation_id first, to make it
  // name one entry inside conversations.
  return cfg / "conversations" / (std::string(id) + ".db");
}

struct HistoryRecord {
  std::string conversation_id;
  std::optional<SessionTime> time;
};

// A prompt-history line of the workspace: a JSON object whose "workspace"
// names it and that has a string "conversationId".
std::optional<HistoryRecord> history_record(std::string_view line, const WorkspaceMatcher& matcher) {
  auto j = parse_agent_json(line);
  if (!j || !j->is_object()) return std::nullopt;
  const std::string* ws = json_string_member(*j, "workspace");
  const std::string* id = json_string_member(*j, "conversationId");
  // Workspaces are stored as file URIs. A line that is not an object, lacks either string, or
  // names another workspace is dropped.
  if (!ws || !id || !matcher.names(file_uri_to_path(*ws))) return std::nullopt;
  HistoryRecord r{*id, std::nullopt};
  auto ts = j->find("timestamp");
  // A missing or unusable timestamp leaves the time empty, and callers treat that as the epoch.
  if (ts != j->end()) r.time = json_timestamp_value(*ts);
  return r;
}

}  // namespace

bool usable_conversation_id(std::string_view id) {
  // Example: "abc" passes, while "", "..", and "a/b" are refused.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::optional<SessionRef> find_latest_antigravity_session(const fs::path& cfg, const fs::path& workspace) {
  const WorkspaceMatcher matcher(workspace);

  // Recent conversations.
  const fs::path recent = cfg / "cache" / "last_conversations.json";
  auto text = read_store_file(recent);
  if (!text.ok()) {
    log_record(LogLevel::Debug, fmt::format("could not read {}: {}", display_path(recent), text.error().to_string()));
  } else if (text.value()) {
    auto map = parse_json_string_map(*text.value());
    if (!map.ok()) {
      log_record(LogLevel::Debug, fmt::format("could not parse {}: {}", display_path(recent), map.error().to_string()));
    } else {
      for (const auto& [uri, id] : map.value()) {
        // The map iterates in key order, and the first URI naming the workspace decides the
        // result. An unusable id or a missing file ends this index's search instead of trying a
        // later matching URI.
        if (!matcher.names(file_uri_to_path(uri))) continue;
        if (!usable_conversation_id(id)) break;
        const fs::path file = conversation_file(cfg, id);
        if (path_exists(file)) return session_ref_from_parts(id, workspace, file, file_modified_or_epoch(file));
        break;
      }
    }
  }

  // Prompt history: the newest record of the workspace, the last among equals.
  std::optional<HistoryRecord> newest;
  auto streamed = for_each_store_file_line(cfg / "history.jsonl", [&](std::string_view line) {
    auto r = history_record(utf8_lossy(line), matcher);
    if (!r) return;
    // An untimed record counts as the epoch, and >= lets a later line replace an equal one, so the
    // last among equals wins.
    const SessionTime t = r->time.value_or(session_time_epoch());
    if (!newest || t >= newest->time.value_or(session_time_epoch())) newest = std::move(r);
  });
  if (!streamed.ok()) {
    log_record(LogLevel::Debug,
               fmt::format("could not read {}: {}", display_path(cfg / "history.jsonl"), streamed.error().to_string()));
  }
  // A read failure discards the candidate collected before it, and the search moves on to the
  // summaries store.
  if (streamed.ok() && newest && usable_conversation_id(newest->conversation_id)) {
    const fs::path file = conversation_file(cfg, newest->conversation_id);
    if (path_exists(file)) {
      // The history record's own time is preferred; the file's modification time fills in only
      // when the record had none.
      const SessionTime t = newest->time ? *newest->time : file_modified_or_epoch(file);
      return session_ref_from_parts(newest->conversation_id, workspace, file, t);
    }
  }

  // Summaries store.
  auto summary = read_antigravity_summaries(cfg, workspace, std::nullopt);
  if (!summary || !usable_conversation_id(summary->conversation_id)) return std::nullopt;
  const fs::path file = conversation_file(cfg, summary->conversation_id);
  if (!path_exists(file)) return std::nullopt;
  // The summaries reader writes the epoch for an unusable time, so the epoch here means "no time"
  // and the file time replaces it.
  const SessionTime t = summary->time == session_time_epoch() ? file_modified_or_epoch(file) : summary->time;
  SessionRef ref = session_ref_from_parts(summary->conversation_id, workspace, file, t);
  // An empty title stands for no title, so ref.title stays empty.
  if (!summary->title.empty()) ref.title = summary->title;
  return ref;
}

Result<SessionInventory> inventory_antigravity_sessions(const fs::path& cfg, const fs::path& workspace) {
  SessionInventory inv;
  const WorkspaceMatcher matcher(workspace);
  const fs::path conversations = cfg / "conversations";
  if (path_exists(conversations)) {
    std::error_code ec;
    fs::directory_iterator it(conversations, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path name = it->path().filename();
      // Every .db file is recorded whatever its workspace, because paths covers the whole store.
      if (name.extension() == ".db") inv.paths.insert(conversations / name);
    }
    // A directory removed while it is listed holds nothing any more.
    if (ec && ec != std::errc::no_such_file_or_directory) return AppError(ec.message());
  }

  // A set merges the ids from the three indexes, drops duplicates, and yields them in byte order.
  std::set<std::string> ids;
  // Unlike the lookup above, a read or parse failure here fails the whole inventory; a missing
  // file gives no text and contributes nothing.
  QH_TRY_ASSIGN(recent, read_store_file(cfg / "cache" / "last_conversations.json"));
  if (recent) {
    QH_TRY_ASSIGN(map, parse_json_string_map(*recent));
    for (const auto& [uri, id] : map) {
      // Every URI that names the workspace adds its id, not only the first.
      if (matcher.names(file_uri_to_path(uri))) ids.insert(id);
    }
  }

  QH_TRY_STATUS(for_each_store_file_line(cfg / "history.jsonl", [&](std::string_view line) {
    if (auto r = history_record(utf8_lossy(line), matcher)) ids.insert(std::move(r->conversation_id));
  }));

  const fs::path summaries = cfg / "conversation_summaries.db";
  if (path_exists(summaries)) {
    auto opened = sqlite_open_foreign_readonly(summaries);
    // An open failure gets added context, while errors from prepare and step pass on unchanged.
    if (!opened.ok()) return std::move(opened).error().context("could not read Antigravity session inventory");
    QH_TRY_ASSIGN(stmt, Statement::prepare(opened->get(),
                                           "SELECT conversation_id, workspace_uris FROM conversation_summaries"));
    for (;;) {
      QH_TRY_ASSIGN(row, stmt.step());
      if (!row) break;
      auto id = stmt.column_if_text(0);
      auto uris_text = stmt.column_if_text(1);
      // A damaged row hides only its own conversation.
      if (!id || !uris_text) continue;
      // A malformed workspace_uris list is logged and skipped, just like a row with a non-text
      // column.
      auto uris = parse_json_string_array(*uris_text);
      if (!uris.ok()) {
        log_record(LogLevel::Debug, fmt::format("conversation {} in {} passed over: workspace_uris: {}", *id,
                                                display_path(summaries), uris.error().to_string()));
        continue;
      }
      for (const std::string& uri : uris.value()) {
        if (matcher.names(file_uri_to_path(uri))) {
          ids.insert(*id);
          break;
        }
      }
    }
  }

  // Ids from the indexes may be unusable or point to missing files, and both kinds are skipped.
  // Each session takes its file's modification time, not a time from an index.
  for (const std::string& id : ids) {
    if (!usable_conversation_id(id)) continue;
    const fs::path file = conversation_file(cfg, id);
    if (!path_exists(file)) continue;
    inv.sessions.push_back(session_ref_from_parts(id, workspace, file, file_modified_or_epoch(file)));
  }
  return inv;
}

}  // namespace qh
