#pragma once
// Pi's sessions: JSON-lines files under PI_CODING_AGENT_SESSION_DIR or
// <cfg>/sessions whose first line records the working directory.

#include <filesystem>
#include <optional>

#include "adapters/session_inventory.h"
#include "adapters/session_ref.h"

namespace qh {

// PI_CODING_AGENT_SESSION_DIR ("~" expanded) when set, else <cfg>/sessions.
std::filesystem::path pi_session_dir(const std::filesystem::path& cfg);

std::optional<SessionRef> find_latest_pi_session(const std::filesystem::path& cfg,
                                                 const std::filesystem::path& workspace);
Result<SessionInventory> inventory_pi_sessions(const std::filesystem::path& cfg,
                                               const std::filesystem::path& workspace);

}  // namespace qh
