#pragma once
// The maintenance job store: `maintenance-claims/maintenance-claims.sqlite3`
// under the data home. Every process that works on jobs opens it itself, per
// operation or per process; the file is the only state shared between them.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "store/sqlite_db.h"

struct sqlite3;

namespace qh {

struct JobStore {
  SqliteDb db;
  // The data home exactly as the caller gave it; evidence references are
  // checked against it.
  std::filesystem::path root;

  sqlite3* conn() const { return db.get(); }
};

inline constexpr int kJobStoreSchemaVersion = 2;

// The refusal of a database file that is not a private regular file.
inline constexpr std::string_view kJobStoreNotPrivateFile = "Maintenance claim database must be a private regular file";

// `<data home>/maintenance-claims`.
std::filesystem::path job_store_dir(const std::filesystem::path& data_home);

// Opens the whole store: the claims half, then the job half with its
// migration, at the current wall-clock time.
Result<JobStore> job_store_open(const std::filesystem::path& data_home);

// The claims half alone, in `dir`: the private directory and file checks,
// the connection settings, and the claims tables.
Result<SqliteDb> maintenance_claims_db_open(const std::filesystem::path& dir);

// The job half: created on a new store, completed on a version-2 store,
// refused on any other version. One write transaction.
Status job_store_migrate(sqlite3* db, const std::filesystem::path& data_home, int64_t now_ms);

// A repository id or issue number as bound into a claims statement:
// "{label} must be positive" for 0, "{label} must fit in SQLite" above the
// signed 64-bit range.
Result<int64_t> sql_positive_id(uint64_t value, std::string_view label);
// Any other unsigned value bound into the store: "value does not fit in
// SQLite" above the signed 64-bit range.
Result<int64_t> sql_int64(uint64_t value);

}  // namespace qh
