#pragma once
// Kimi's session store: buckets of sessions under <dir>/sessions, one bucket
// per work directory (named by the MD5 of the directory as kimi.json writes
// it), each session a .jsonl file or a directory with its own logs and state.

#include <filesystem>

#include "adapters/session_inventory.h"

namespace qh {

// The workspace's sessions (sorted by id, then native path) and every
// transcript file of the whole store.
Result<SessionInventory> inventory_kimi_sessions(const std::filesystem::path& dir,
                                                 const std::filesystem::path& workspace);

}  // namespace qh
