#pragma once
// Goose's sessions: asked of its own `session list` command; its JSON-lines
// files under <cfg>/sessions when the command does not answer.

#include <filesystem>
#include <optional>

#include "adapters/agent_install.h"
#include "adapters/session_inventory.h"
#include "adapters/session_ref.h"

namespace qh {

// Entries the discovery listing asks for, and the inventory's listing.
inline constexpr int kGooseLatestListLimit = 20;
inline constexpr int kGooseInventoryListLimit = 100000;
inline constexpr uint64_t kGooseListTimeoutSecs = 15;

std::optional<SessionRef> find_latest_goose_session(const AgentInstall& install,
                                                    const std::filesystem::path& workspace);
Result<SessionInventory> inventory_goose_sessions(const AgentInstall& install,
                                                  const std::filesystem::path& workspace);

}  // namespace qh
