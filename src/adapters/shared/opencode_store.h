#pragma once
// OpenCode's sessions: rows of its SQLite store <cfg>/opencode.db.

#include <filesystem>
#include <optional>
#include <vector>

#include "adapters/session_inventory.h"
#include "adapters/session_ref.h"
#include "base/result.h"

namespace qh {

class Statement;
class WorkspaceMatcher;

// The current row of a query for (id, title, time_updated, directory) in a
// store of OpenCode's shape (Kilo Code keeps the same table), as a session of
// the workspace kept in `store`; nothing when the id, time or directory is
// missing or mistyped, or the directory names another workspace.
std::optional<SessionRef> opencode_session_row(const Statement& stmt, const WorkspaceMatcher& matcher,
                                               const std::filesystem::path& workspace,
                                               const std::filesystem::path& store);

// Appends the store's sessions of the workspace (tables "session_v2" and
// "session") to `list`, skipping any already there with the same id and
// native path. A missing store adds nothing; a row with a missing or
// mistyped id, time or directory is passed over.
Status read_opencode_store_sessions(const std::filesystem::path& dir, const std::filesystem::path& workspace,
                                    std::vector<SessionRef>& list);

std::optional<SessionRef> find_latest_opencode_session(const std::filesystem::path& cfg,
                                                       const std::filesystem::path& workspace);
Result<SessionInventory> inventory_opencode_sessions(const std::filesystem::path& cfg,
                                                     const std::filesystem::path& workspace);

}  // namespace qh
