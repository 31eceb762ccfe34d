#include "adapters/shared/pi_sessions.h"

#include "adapters/shared/agent_json.h"
#include "adapters/shared/store_files.h"
#include "adapters/shared/tree_walk.h"
#include "adapters/shared/workspace_match.h"
#include "core/files.h"
#include "core/text.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// The session id of a file whose first line names the workspace.
std::optional<std::string> pi_session_id(const fs::path& file, const WorkspaceMatcher& matcher) {
  auto line = read_first_line(file);
  if (!line) return std::nullopt;
  auto j = parse_agent_json(*line);
  if (!j) return std::nullopt;
  const std::string* cwd = json_string_member(*j, "cwd");
  if (!cwd || !matcher.names(*cwd)) return std::nullopt;
  if (const std::string* id = json_string_member(*j, "id")) return *id;
  if (const std::string* uuid = json_string_member(*j, "uuid")) return *uuid;
  return utf8_lossy(file.stem().native());
}

}  // namespace

fs::path pi_session_dir(const fs::path& cfg) { return expand_tilde("PI_CODING_AGENT_SESSION_DIR", cfg / "sessions"); }

std::optional<SessionRef> find_latest_pi_session(const fs::path& cfg, const fs::path& workspace) {
  const WorkspaceMatcher matcher(workspace);
  const fs::path dir = pi_session_dir(cfg);
  if (dir.empty()) return std::nullopt;
  for (const CandidateFile& f : collect_jsonl_files(dir, 2)) {
    if (auto id = pi_session_id(f.path, matcher)) return session_ref_from_parts(*id, workspace, f.path, f.modified);
  }
  return std::nullopt;
}

Result<SessionInventory> inventory_pi_sessions(const fs::path& cfg, const fs::path& workspace) {
  SessionInventory inv;
  const fs::path root = pi_session_dir(cfg);
  if (root.empty() || !path_exists(root)) return inv;
  const WorkspaceMatcher matcher(workspace);
  auto walked = walk_store_tree(root, 3, WalkErrors::Fail, [&](const WalkEntry& e) -> Status {
    if (e.type != fs::file_type::regular || e.path.extension() != ".jsonl") return ok_status();
    inv.paths.insert(e.path);
    const auto modified = walked_modified_time(e.path);
    if (!modified) return ok_status();  // vanished since it was listed
    if (auto id = pi_session_id(e.path, matcher)) {
      inv.sessions.push_back(session_ref_from_parts(std::move(*id), workspace, e.path, *modified));
    }
    return ok_status();
  });
  if (!walked.ok()) return std::move(walked).error().context("could not inventory provider sessions");
  return inv;
}

}  // namespace qh
