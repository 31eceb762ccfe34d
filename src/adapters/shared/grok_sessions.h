/*
 * Declares the inventory of Grok Build sessions kept as summary.json files under <cfg>/sessions.
 */
#pragma once
// Grok Build's sessions: <cfg>/sessions/.../<id>/summary.json.

#include <filesystem>

#include "adapters/session_inventory.h"

namespace qh {

Result<SessionInventory> inventory_grok_sessions(const std::filesystem::path& cfg,
                                                 const std::filesystem::path& workspace);

}  // namespace qh
