#pragma once
// Muse's sessions: <cfg>/sessions/.../<id>/session.jsonl, whose metadata
// record names the session and its workspace root.

#include <filesystem>

#include "adapters/session_inventory.h"

namespace qh {

Result<SessionInventory> inventory_muse_sessions(const std::filesystem::path& cfg,
                                                 const std::filesystem::path& workspace);

}  // namespace qh
