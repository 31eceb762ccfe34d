/*
 * Opens the job store file and brings both halves of its schema up to date. The file checks and
 * connection settings come first. Then the claims half is prepared in one JobStoreWrite and the
 * job half is migrated in a second, so each step holds the lock file and an immediate transaction.
 * Any step that fails returns before its commit. Two range checks for unsigned values bound as
 * SQLite's signed integers are also here.
 */
#include "maintenance/job_store/job_store_db.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "maintenance/job_store/job_store_schema.h"
#include "maintenance/job_store/job_write.h"
#include "maintenance/job_store/legacy_import.h"
#include "store/private_store.h"
#include "store/statement.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// SQLite stores integers as signed 64-bit values, so this is the largest one it can hold.
constexpr int64_t kSqliteMax = INT64_MAX;

Result<bool> table_has_column(sqlite3* db, std::string_view table, std::string_view column) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, "SELECT name FROM pragma_table_info(?1)"));
  QH_TRY_STATUS(stmt.bind(table));
  while (true) {
    QH_TRY_ASSIGN(row, stmt.step());
    if (!row) return false;
    if (stmt.column_text(0) == column) return true;
  }
}

// The claims half's tables, the column older claims tables lack, and the
// version check. Done under the write lock so that processes opening an
// older store at the same moment cannot both decide to add the column.
Status check_claims_version(sqlite3* db) {
  // A missing row, a non-integer value or any version other than 1 is refused. A new store passes
  // because the batch seeds the row (1, 1).
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, "SELECT schema_version FROM maintenance_claim_meta WHERE id=1"));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row || stmt.column_kind(0) != ColumnKind::Integer || stmt.column_int64(0) != 1) {
    return AppError("Unsupported maintenance claim schema");
  }
  return ok_status();
}

Status claims_half_prepare(sqlite3* db) {
  // Creating the tables, adding the column and checking the version all happen in one transaction,
  // so a refused version leaves nothing behind.
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_STATUS(sqlite_exec(db, kClaimsHalfBatch));
  QH_TRY_ASSIGN(has_commit_sha, table_has_column(db, "maintenance_claims", "commit_sha"));
  // SQLite requires a default when it adds a NOT NULL column, so existing claim rows get an empty
  // commit sha.
  if (!has_commit_sha) QH_TRY_STATUS(sqlite_exec(db, kClaimsCommitShaColumn));
  QH_TRY_STATUS(check_claims_version(db));
  return write.commit();
}

// An empty result means the meta table has no row yet, which is how a store whose job half was
// never created looks.
Result<std::optional<int64_t>> stored_job_store_version(sqlite3* db) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, "SELECT schema_version FROM job_store_meta WHERE id=1"));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return std::optional<int64_t>();
  QH_TRY_ASSIGN(version, stmt.read_int64(0));
  return std::optional<int64_t>(version);
}

// `job_attempts` of older version-2 stores lacks these, added in this order.
Status add_missing_attempt_columns(sqlite3* db) {
  // Each column is added only when it is missing, so opening the same store again changes nothing.
  constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
      {"resets_at_ms", "INTEGER"},
      {"provider_outcome", "TEXT"},
  };
  for (const auto& [name, type] : kColumns) {
    QH_TRY_ASSIGN(present, table_has_column(db, "job_attempts", name));
    if (!present) QH_TRY_STATUS(sqlite_exec(db, fmt::format("ALTER TABLE job_attempts ADD COLUMN {} {}", name, type)));
  }
  return ok_status();
}

}  // namespace

fs::path job_store_dir(const fs::path& data_home) { return data_home / "maintenance-claims"; }

// Foreign keys are switched on here, which the claim attempts' reference and the cascading deletes
// of the job tables depend on. Full synchronous mode is also set. Only the connection is returned,
// once the claims half is ready.
Result<SqliteDb> maintenance_claims_db_open(const fs::path& dir) {
  PrivateStoreOptions options;
  options.dir = dir;
  options.file_name = "maintenance-claims.sqlite3";
  options.not_directory_message = "Maintenance claim storage must be a real directory";
  options.not_private_file_message = std::string(kJobStoreNotPrivateFile);
  options.foreign_keys = true;
  options.synchronous_full = true;
  QH_TRY_ASSIGN(store, open_private_store(options));
  QH_TRY_STATUS(claims_half_prepare(store.db.get()));
  return std::move(store.db);
}

// The meta table is created first so its version can be read. With no version row, the job half is
// created, the claims are imported and version 2 is recorded. With version 2, the idempotent batch
// runs again and missing columns are added. A lower or higher version is refused with its own
// message, before any commit.
Status job_store_migrate(sqlite3* db, const fs::path& data_home, int64_t now_ms) {
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_STATUS(sqlite_exec(db, kJobStoreMetaTable));
  QH_TRY_ASSIGN(version, stored_job_store_version(db));
  if (!version) {
    QH_TRY_STATUS(sqlite_exec(db, kJobHalfBatch));
    // Claims kept by release 0.7.0 become jobs before the store counts as
    // converted.
    QH_TRY_STATUS(legacy_claims_import(db, data_home, now_ms));
    // The version row is written last in the same transaction, so a store counts as converted only
    // once its import has finished.
    QH_TRY_ASSIGN(insert, Statement::prepare(db, "INSERT INTO job_store_meta (id, schema_version) VALUES (1, ?1)"));
    QH_TRY_STATUS(insert.bind(kJobStoreSchemaVersion));
    QH_TRY_STATUS(insert.run());
  } else if (*version == kJobStoreSchemaVersion) {
    QH_TRY_STATUS(sqlite_exec(db, kJobHalfBatch));
    QH_TRY_STATUS(add_missing_attempt_columns(db));
  } else if (*version < kJobStoreSchemaVersion) {
    return AppError(fmt::format("Unsupported job store schema {}", *version));
  } else {
    return AppError(
        fmt::format("This job store was written by a newer Quillhart (store schema {}); upgrade quillhart", *version));
  }
  return write.commit();
}

Result<JobStore> job_store_open(const fs::path& data_home) {
  // The clock is read once, so every row and event made by the import carries the same time.
  const int64_t now_ms = clock_now_ms();
  QH_TRY_ASSIGN(db, maintenance_claims_db_open(job_store_dir(data_home)));
  QH_TRY_STATUS(job_store_migrate(db.get(), data_home, now_ms));
  return JobStore{std::move(db), data_home};
}

Result<int64_t> sql_positive_id(uint64_t value, std::string_view label) {
  // For example, 0 gives "… must be positive" and 2^63 gives "… must fit in SQLite"; 2^63 − 1 is
  // accepted.
  if (value == 0) return AppError(fmt::format("{} must be positive", label));
  if (value > static_cast<uint64_t>(kSqliteMax)) return AppError(fmt::format("{} must fit in SQLite", label));
  return static_cast<int64_t>(value);
}

Result<int64_t> sql_int64(uint64_t value) {
  // Unlike sql_positive_id, this accepts zero.
  if (value > static_cast<uint64_t>(kSqliteMax)) return AppError("value does not fit in SQLite");
  return static_cast<int64_t>(value);
}

}  // namespace qh
