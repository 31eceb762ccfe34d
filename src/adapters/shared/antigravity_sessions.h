#pragma once
// Antigravity's sessions: conversation files <cfg>/conversations/<id>.db,
// tied to workspaces by three indexes (recent conversations, prompt history
// and the summaries store).

#include <filesystem>
#include <optional>
#include <string_view>

#include "adapters/session_inventory.h"
#include "adapters/session_ref.h"

namespace qh {

// Whether an id read from an index may name a file in the conversations
// directory: not empty, no path separator, not "." or "..", no NUL.
bool usable_conversation_id(std::string_view id);

std::optional<SessionRef> find_latest_antigravity_session(const std::filesystem::path& cfg,
                                                          const std::filesystem::path& workspace);
Result<SessionInventory> inventory_antigravity_sessions(const std::filesystem::path& cfg,
                                                        const std::filesystem::path& workspace);

}  // namespace qh
