#pragma once
// Stores that keep each session in its own file somewhere in a directory
// tree: the newest session of a workspace, and the inventory.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <string_view>

#include "adapters/session_inventory.h"
#include "adapters/shared/tree_walk.h"
#include "base/result.h"

namespace qh {

// What a session file says about itself: its id when it belongs to the
// workspace, nothing when it does not (or cannot be read).
using JsonlSessionId = std::function<std::optional<std::string>(const std::filesystem::path& file)>;

// The newest (by modification time) regular ".jsonl" file down to level
// `depth` + 1 below `dir` that `session_id` names, as a session of the
// workspace.
std::optional<SessionRef> find_latest_jsonl_session(const std::filesystem::path& dir, int depth,
                                                    const std::filesystem::path& workspace,
                                                    const JsonlSessionId& session_id);

// Walks `root` down to `max_level` (a missing root gives an empty inventory).
// Every regular ".jsonl" file is the store's; each one `session_id` names,
// and whose modification time can still be read, is a session of the
// workspace. A directory that cannot be read fails the inventory.
Result<SessionInventory> inventory_jsonl_sessions(const std::filesystem::path& root, int max_level,
                                                  const std::filesystem::path& workspace,
                                                  const JsonlSessionId& session_id);

// What a walked session file is: a session of the workspace, or nothing.
using SessionFileReader = std::function<std::optional<SessionRef>(const WalkEntry& file)>;

// Walks `root` down to `max_level` (a missing root gives an empty inventory).
// Every regular file named `file_name` is the store's; each one `read` makes
// a session of is in the inventory. A directory that cannot be read fails
// the inventory, naming `store` ("Muse sessions").
Result<SessionInventory> inventory_named_session_files(const std::filesystem::path& root, int max_level,
                                                       std::string_view file_name, std::string_view store,
                                                       const SessionFileReader& read);

}  // namespace qh
