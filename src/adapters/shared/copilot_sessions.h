#pragma once
// Copilot's sessions: one directory per session under <cfg>/session-state,
// holding workspace.yaml and events.jsonl.

#include <filesystem>
#include <optional>

#include "adapters/session_inventory.h"
#include "adapters/session_ref.h"

namespace qh {

std::optional<SessionRef> find_latest_copilot_session(const std::filesystem::path& cfg,
                                                      const std::filesystem::path& workspace);
Result<SessionInventory> inventory_copilot_sessions(const std::filesystem::path& cfg,
                                                    const std::filesystem::path& workspace);

}  // namespace qh
