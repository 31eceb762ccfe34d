/*
 * Inventories Grok Build sessions by walking <cfg>/sessions down to level 3 for files named
 * summary.json and parsing at most kTranscriptPrefixBytes of each one as a JSON object. A summary
 * counts as a session of the workspace only when all of these hold: info.id and info.cwd are
 * strings, the cwd matches the workspace, the session is neither hidden nor of a subagent kind,
 * its parent directory is named exactly the id, the id parses as a UUID, and its modification time
 * can still be read.
 */
#include "adapters/shared/grok_sessions.h"

#include <fmt/format.h>

#include "adapters/shared/agent_json.h"
#include "adapters/shared/jsonl_inventory.h"
#include "adapters/shared/store_files.h"
#include "adapters/shared/tree_walk.h"
#include "adapters/shared/workspace_match.h"
#include "core/random.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qh {

namespace fs = std::filesystem;

Result<SessionInventory> inventory_grok_sessions(const fs::path& cfg, const fs::path& workspace) {
  const WorkspaceMatcher matcher(workspace);
  auto read = [&](const WalkEntry& e) -> std::optional<SessionRef> {
    auto text = read_file_prefix_text(e.path, kTranscriptPrefixBytes);
    if (!text) return std::nullopt;
    auto doc = parse_agent_json(*text);
    if (!doc || !doc->is_object()) {
      log_record(LogLevel::Debug, fmt::format("{} is not a JSON object", display_path(e.path)));
      return std::nullopt;
    }
    const AgentJson* info = json_object_member(*doc, "info");
    const std::string* id = info ? json_string_member(*info, "id") : nullptr;
    if (!id) return std::nullopt;
    const std::string* cwd = json_string_member(*info, "cwd");
    if (!cwd || !matcher.names(*cwd)) return std::nullopt;
    // Only a boolean true hides a session, so a string "true" does not.
    if (auto hidden = doc->find("hidden"); hidden != doc->end() && hidden->is_boolean() && hidden->get<bool>()) {
      return std::nullopt;
    }
    // Any kind beginning with "subagent", such as "subagent_task", is left out.
    if (const std::string* kind = json_string_member(*doc, "session_kind"); kind && kind->starts_with("subagent")) {
      return std::nullopt;
    }
    const std::string parent = e.path.parent_path().filename().native();
    // For sessions/a/<id>/summary.json with info.id equal to <id>, this check passes; a summary
    // filed under any other directory name is rejected.
    if (!is_valid_utf8(parent) || parent != *id) return std::nullopt;
    if (!uuid_parse(*id).ok()) return std::nullopt;
    const auto modified = walked_modified_time(e);
    if (!modified) return std::nullopt;  // vanished since it was listed

    std::optional<SessionTime> last_active;
    if (auto it = doc->find("last_active_at"); it != doc->end()) last_active = json_timestamp_value(*it);
    // The time is last_active_at when present, else whatever timestamp_or_updated_at reads from
    // the document, else the file's modification time.
    const SessionTime updated = timestamp_or_updated_at(last_active, *doc).value_or(*modified);

    std::optional<std::string> generated;
    // A blank or whitespace-only generated_title counts as absent, so title_or_session_summary can
    // fall back.
    if (const std::string* g = json_string_member(*doc, "generated_title"); g && !trim(*g).empty()) generated = *g;
    std::optional<std::string> title = title_or_session_summary(generated, *doc);
    if (title) *title = truncate_with_marker(*title, kSessionTitleLimit);

    SessionRef ref = session_ref_from_parts(*id, workspace, e.path, updated);
    ref.title = std::move(title);
    return ref;
  };
  return inventory_named_session_files(cfg / "sessions", 3, "summary.json", "Grok Build sessions", read);
}

}  // namespace qh
