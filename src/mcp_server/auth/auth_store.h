#pragma once
// The authentication store `auth/auth.sqlite3` under the data home: tenants,
// API keys, grants, resource owners and the audit log of the MCP server.
// Opened through the private store layer (a 0700 directory of this user,
// a 0600 file with one link), migrated to the current schema under one
// immediate transaction, and always holding the local owner tenant.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "store/sqlite_db.h"

struct sqlite3;

namespace qh {

// The schema version this build writes and reads; newer stores are refused.
inline constexpr int64_t kAuthStoreSchemaVersion = 2;
// The tenant of the machine's owner: stdio sessions, the legacy token and
// every resource without an owner row.
inline constexpr std::string_view kLocalTenant = "local";
// The actor the owner's own commands are recorded as.
inline constexpr std::string_view kLocalOperator = "local-operator";

// One open connection to the store. One thread at a time.
struct AuthStore {
  SqliteDb db;
  std::filesystem::path file;
  sqlite3* get() const { return db.get(); }
};

// `auth` directly under the data home.
std::filesystem::path mcp_auth_dir(const std::filesystem::path& data_home);

// Creates or opens `auth.sqlite3` in `dir`, checks it, migrates it and makes
// sure the local owner tenant exists. Refusals: "Auth storage must be a real
// directory, not a symlink", "Auth storage must belong to the current user",
// "Auth database must be a private regular file", "SQLite foreign keys must
// stay enabled", "auth store schema {} is newer than this quillhart ({});
// upgrade quillhart"; SQLite errors unchanged.
Result<AuthStore> open_auth_store(const std::filesystem::path& dir);

// Another connection to a store open_auth_store has already opened in this
// process: the same checks, no migration and no write.
Result<AuthStore> open_auth_store_connection(const std::filesystem::path& dir);

// Nothing (and nothing created) when `dir/auth.sqlite3` cannot be found;
// otherwise open_auth_store, its errors included.
Result<std::optional<AuthStore>> auth_store_open_if_present(const std::filesystem::path& dir);

// The stored schema version; what readiness probes ask.
Result<int64_t> auth_store_schema_version(const AuthStore& store);

}  // namespace qh
