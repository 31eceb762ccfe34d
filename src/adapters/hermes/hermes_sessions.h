#pragma once
// Hermes's sessions as the local cache lists them, when the cache was taken
// from the configured SSH host.

#include <filesystem>

#include "adapters/session_inventory.h"

namespace qh {

// `data_home` is Hermes's configuration directory: the data home, which holds
// hermes.toml and hermes/sessions.json.
Result<SessionInventory> inventory_hermes_sessions(const std::filesystem::path& data_home,
                                                   const std::filesystem::path& workspace);

}  // namespace qh
