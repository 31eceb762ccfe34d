#pragma once
// Codex's sessions: JSON-lines rollout files under <cfg>/sessions whose first
// line is the session header.

#include <filesystem>
#include <optional>

#include "adapters/session_inventory.h"
#include "adapters/session_ref.h"

namespace qh {

std::optional<SessionRef> find_latest_codex_session(const std::filesystem::path& cfg,
                                                    const std::filesystem::path& workspace);
Result<SessionInventory> inventory_codex_sessions(const std::filesystem::path& cfg,
                                                  const std::filesystem::path& workspace);

}  // namespace qh
