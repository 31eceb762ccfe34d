#pragma once
// OpenCode's sessions: rows of its SQLite store <cfg>/opencode.db.

#include <filesystem>
#include <optional>
#include <vector>

#include "adapters/session_inventory.h"
#include "adapters/session_ref.h"
#include "core/result.h"

namespace qh {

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
