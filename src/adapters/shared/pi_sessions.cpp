/*
 * Finds an agent's session files that belong to a workspace, judging each JSON-lines file by its
 * first line alone. pi_session_id parses that line and keeps the file when its "cwd" member names
 * the workspace. It takes the id from "id", then "uuid", then the file name's stem. Each public
 * entry point builds one WorkspaceMatcher per call and passes pi_session_id to the shared search
 * or inventory as the per-file test, so the matcher's cached answers carry over from file to file.
 */
#include "adapters/shared/pi_sessions.h"

#include <fmt/format.h>

#include "adapters/shared/agent_json.h"
#include "adapters/shared/jsonl_inventory.h"
#include "adapters/shared/store_files.h"
#include "adapters/shared/workspace_match.h"
#include "core/files.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// The session id of a file whose first line names the workspace.
std::optional<std::string> pi_session_id(const fs::path& file, const WorkspaceMatcher& matcher) {
  // A file that cannot be opened, or has no line end within the first-line limit, gives nothing
  // here; read_first_line has already traced why.
  auto line = read_first_line(file);
  if (!line) return std::nullopt;
  auto j = parse_agent_json(*line);
  if (!j) {
    log_record(LogLevel::Debug, fmt::format("{} does not start with a JSON line", display_path(file)));
    return std::nullopt;
  }
  const std::string* cwd = json_string_member(*j, "cwd");
  // A first line without a string "cwd", or one naming another directory, excludes the file
  // without failing the search.
  if (!cwd || !matcher.names(*cwd)) return std::nullopt;
  if (const std::string* id = json_string_member(*j, "id")) return *id;
  if (const std::string* uuid = json_string_member(*j, "uuid")) return *uuid;
  // With neither id member present, "abc.jsonl" gives "abc".
  return utf8_lossy(file.stem().native());
}

}  // namespace

fs::path pi_session_dir(const fs::path& cfg) { return expand_tilde("PI_CODING_AGENT_SESSION_DIR", cfg / "sessions"); }

std::optional<SessionRef> find_latest_pi_session(const fs::path& cfg, const fs::path& workspace) {
  const fs::path dir = pi_session_dir(cfg);
  // An empty session directory path leaves nowhere to look, so nothing is searched.
  if (dir.empty()) return std::nullopt;
  const WorkspaceMatcher matcher(workspace);
  return find_latest_jsonl_session(dir, 2, workspace, [&](const fs::path& file) { return pi_session_id(file, matcher); });
}

Result<SessionInventory> inventory_pi_sessions(const fs::path& cfg, const fs::path& workspace) {
  const fs::path root = pi_session_dir(cfg);
  if (root.empty()) return SessionInventory{};
  const WorkspaceMatcher matcher(workspace);
  return inventory_jsonl_sessions(root, 3, workspace, [&](const fs::path& file) { return pi_session_id(file, matcher); });
}

}  // namespace qh
