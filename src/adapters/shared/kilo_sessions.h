#pragma once
// Kilo's sessions: top-level rows of the session table of its SQLite
// database (KILO_DB, else <cfg>/kilo.db).

#include <filesystem>
#include <optional>

#include "adapters/session_inventory.h"

namespace qh {

// The database KILO_DB names (":memory:" means none; relative values lie
// below <cfg>), else <cfg>/kilo.db.
std::optional<std::filesystem::path> kilo_database_path(const std::filesystem::path& cfg);

Result<SessionInventory> inventory_kilo_sessions(const std::filesystem::path& cfg,
                                                 const std::filesystem::path& workspace);

}  // namespace qh
