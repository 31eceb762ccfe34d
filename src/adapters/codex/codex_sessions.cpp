#include "adapters/codex/codex_sessions.h"

#include "adapters/codex/rollout_line.h"
#include "adapters/shared/store_files.h"
#include "adapters/shared/tree_walk.h"
#include "adapters/shared/workspace_match.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// The session header of a rollout file whose first line is one.
std::optional<CodexSessionHeader> rollout_header(const fs::path& path) {
  auto line = read_first_line(path);
  if (!line) return std::nullopt;
  auto classified = classify_codex_rollout_line(*line, false);
  if (auto* header = std::get_if<CodexSessionHeader>(&classified)) return std::move(*header);
  return std::nullopt;
}

}  // namespace

std::optional<SessionRef> find_latest_codex_session(const fs::path& cfg, const fs::path& workspace) {
  const WorkspaceMatcher matcher(workspace);
  for (const CandidateFile& f : collect_jsonl_files(cfg / "sessions", 4)) {
    auto header = rollout_header(f.path);
    if (!header || !matcher.names(header->cwd)) continue;
    return session_ref_from_parts(header->id, workspace, f.path, f.modified);
  }
  return std::nullopt;
}

Result<SessionInventory> inventory_codex_sessions(const fs::path& cfg, const fs::path& workspace) {
  SessionInventory inv;
  const fs::path root = cfg / "sessions";
  if (!path_exists(root)) return inv;
  const WorkspaceMatcher matcher(workspace);
  auto walked = walk_store_tree(root, 5, WalkErrors::Fail, [&](const WalkEntry& e) -> Status {
    if (e.type != fs::file_type::regular || e.path.extension() != ".jsonl") return ok_status();
    inv.paths.insert(e.path);
    const auto modified = walked_modified_time(e.path);
    if (!modified) return ok_status();  // vanished since it was listed
    auto header = rollout_header(e.path);
    if (!header || !matcher.names(header->cwd)) return ok_status();
    inv.sessions.push_back(session_ref_from_parts(header->id, workspace, e.path, *modified));
    return ok_status();
  });
  if (!walked.ok()) return std::move(walked).error().context("could not inventory provider sessions");
  return inv;
}

}  // namespace qh
