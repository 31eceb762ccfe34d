/*
 * Implements shared helpers for stores that keep one session per file. Discovery returns the first
 * file from collect_jsonl_files that the caller's callback names. Each inventory walks a tree,
 * failing if a directory cannot be read, records every file of the store's kind in `paths`, and
 * adds a session for each file the callback accepts.
 */
#include "adapters/shared/jsonl_inventory.h"

#include <fmt/format.h>

#include "adapters/shared/store_files.h"
#include "adapters/shared/tree_walk.h"

namespace qh {

namespace fs = std::filesystem;

std::optional<SessionRef> find_latest_jsonl_session(const fs::path& dir, int depth, const fs::path& workspace,
                                                    const JsonlSessionId& session_id) {
  // The search stops at the first file the callback names, so later files are never opened.
  for (const CandidateFile& f : collect_jsonl_files(dir, depth)) {
    if (auto id = session_id(f.path)) return session_ref_from_parts(std::move(*id), workspace, f.path, f.modified);
  }
  return std::nullopt;
}

Result<SessionInventory> inventory_jsonl_sessions(const fs::path& root, int max_level, const fs::path& workspace,
                                                  const JsonlSessionId& session_id) {
  SessionInventory inv;
  if (!path_exists(root)) return inv;
  auto walked = walk_store_tree(root, max_level, WalkErrors::Fail, [&](const WalkEntry& e) -> Status {
    if (e.type != fs::file_type::regular || e.path.extension() != ".jsonl") return ok_status();
    // The path is recorded before the time check, so a file that vanishes after listing still
    // counts as the store's while giving no session.
    inv.paths.insert(e.path);
    const auto modified = walked_modified_time(e);
    if (!modified) return ok_status();  // vanished since it was listed
    if (auto id = session_id(e.path)) {
      inv.sessions.push_back(session_ref_from_parts(std::move(*id), workspace, e.path, *modified));
    }
    return ok_status();
  });
  // A walk failure loses the partial inventory and returns the error with added context.
  if (!walked.ok()) return std::move(walked).error().context("could not inventory provider sessions");
  return inv;
}

Result<SessionInventory> inventory_named_session_files(const fs::path& root, int max_level, std::string_view file_name,
                                                       std::string_view store, const SessionFileReader& read) {
  SessionInventory inv;
  if (!path_exists(root)) return inv;
  auto walked = walk_store_tree(root, max_level, WalkErrors::Fail, [&](const WalkEntry& e) -> Status {
    // Only an exact file-name match counts. The reader decides everything else, including whether
    // the file still exists.
    if (e.type != fs::file_type::regular || e.path.filename() != file_name) return ok_status();
    inv.paths.insert(e.path);
    if (auto ref = read(e)) inv.sessions.push_back(std::move(*ref));
    return ok_status();
  });
  if (!walked.ok()) return std::move(walked).error().context(fmt::format("could not inventory {}", store));
  return inv;
}

}  // namespace qh
