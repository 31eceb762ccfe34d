/*
 * Lists Muse sessions for a workspace by walking cfg/sessions for files named session.jsonl and
 * reading the first metadata record in each. A file is listed only when that record names the
 * workspace, when its id matches the enclosing directory name and parses as a UUID, and when the
 * file still exists.
 */
#include "adapters/muse/muse_sessions.h"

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

namespace {

struct MuseMetadata {
  std::string stream_id;
  std::string workspace_root;
};

// Needs payload_type "runtime.session.metadata", a stream of kind "session" with a string id, and
// payload.record.workspace_root. A line missing any of these gives nothing.
std::optional<MuseMetadata> metadata_of_line(std::string_view line) {
  auto j = parse_agent_json(line);
  if (!j) return std::nullopt;
  const std::string* payload_type = json_string_member(*j, "payload_type");
  if (!payload_type || *payload_type != "runtime.session.metadata") return std::nullopt;
  const AgentJson* stream = json_object_member(*j, "stream");
  if (!stream) return std::nullopt;
  const std::string* kind = json_string_member(*stream, "kind");
  const std::string* id = json_string_member(*stream, "id");
  if (!kind || *kind != "session" || !id) return std::nullopt;
  const AgentJson* payload = json_object_member(*j, "payload");
  const AgentJson* record = payload ? json_object_member(*payload, "record") : nullptr;
  const std::string* root = record ? json_string_member(*record, "workspace_root") : nullptr;
  if (!root) return std::nullopt;
  return MuseMetadata{*id, *root};
}

}  // namespace

Result<SessionInventory> inventory_muse_sessions(const fs::path& cfg, const fs::path& workspace) {
  const WorkspaceMatcher matcher(workspace);
  auto read = [&](const WalkEntry& e) -> std::optional<SessionRef> {
    std::optional<MuseMetadata> meta;
    const bool read = for_each_prefix_line(e.path, kMuseTranscriptBytes, [&](std::string_view line) {
      // Each line overwrites meta, and the scan stops at the first line that yields metadata,
      // within kMuseTranscriptBytes.
      meta = metadata_of_line(line);
      return !meta.has_value();
    });
    // A file that could not be read is skipped without a further log here.
    if (!read) return std::nullopt;
    if (!meta) {
      log_record(LogLevel::Debug, fmt::format("{} holds no session metadata in its first {} bytes",
                                              display_path(e.path), kMuseTranscriptBytes));
      return std::nullopt;
    }
    if (!matcher.names(meta->workspace_root)) return std::nullopt;
    // For sessions/<id>/session.jsonl, the directory name must equal the stream id exactly.
    if (e.path.parent_path().filename().native() != meta->stream_id) return std::nullopt;
    if (!uuid_parse(meta->stream_id).ok()) return std::nullopt;
    const auto modified = walked_modified_time(e);
    if (!modified) return std::nullopt;  // vanished since it was listed
    return session_ref_from_parts(meta->stream_id, workspace, e.path, *modified);
  };
  return inventory_named_session_files(cfg / "sessions", 5, "session.jsonl", "Muse sessions", read);
}

}  // namespace qh
