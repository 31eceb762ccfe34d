/*
 * Opens the auth SQLite database through the private store layer, brings its schema up to
 * kAuthStoreSchemaVersion and makes sure the local tenant exists. A single-row auth_meta table
 * records the version. migrate_auth_store reads that version inside an immediate transaction, then
 * applies each missing entry of kMigrations in turn, writing the new version after each one.
 * open_auth_store must run the meta batch, then the migration, then the tenant insert, because
 * each step needs tables the one before it creates.
 */
#include "mcp_server/auth/auth_store.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"
#include "logging/log_macros.h"
#include "store/private_store.h"
#include "store/statement.h"
#include "store/transaction.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAuthFileName = "auth.sqlite3";

// The CHECK limits auth_meta to the single row id=1. INSERT OR IGNORE writes version 0 only when
// that row is new, so reopening a migrated store leaves its version alone.
constexpr std::string_view kMetaBatch =
    "CREATE TABLE IF NOT EXISTS auth_meta (\n"
    "  id INTEGER PRIMARY KEY CHECK(id=1),\n"
    "  schema_version INTEGER NOT NULL\n"
    ");\n"
    "INSERT OR IGNORE INTO auth_meta(id, schema_version) VALUES(1, 0);";

constexpr std::string_view kMigration1 =
    "CREATE TABLE IF NOT EXISTS tenants (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  created_at_ms INTEGER NOT NULL,\n"
    "  disabled_at_ms INTEGER\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS api_keys (\n"
    "  public_id TEXT PRIMARY KEY,\n"
    "  tenant_id TEXT NOT NULL REFERENCES tenants(id),\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('operator','tenant','machine')),\n"
    "  label TEXT NOT NULL DEFAULT '',\n"
    "  secret_sha256 TEXT NOT NULL,\n"
    "  scopes TEXT NOT NULL,\n"
    "  created_at_ms INTEGER NOT NULL,\n"
    "  expires_at_ms INTEGER,\n"
    "  revoked_at_ms INTEGER,\n"
    "  last_used_at_ms INTEGER,\n"
    "  rotated_from TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS api_keys_by_tenant ON api_keys(tenant_id);\n"
    "CREATE TABLE IF NOT EXISTS audit (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  at_ms INTEGER NOT NULL,\n"
    "  tenant_id TEXT,\n"
    "  key_id TEXT,\n"
    "  actor TEXT NOT NULL,\n"
    "  event TEXT NOT NULL,\n"
    "  target TEXT,\n"
    "  outcome TEXT NOT NULL,\n"
    "  request_id TEXT\n"
    ");";

constexpr std::string_view kMigration2 =
    "CREATE TABLE IF NOT EXISTS repo_grants (\n"
    "  tenant_id TEXT NOT NULL REFERENCES tenants(id),\n"
    "  repo TEXT NOT NULL,\n"
    "  granted_at_ms INTEGER NOT NULL,\n"
    "  granted_by TEXT NOT NULL,\n"
    "  PRIMARY KEY(tenant_id, repo)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS provider_grants (\n"
    "  tenant_id TEXT NOT NULL REFERENCES tenants(id),\n"
    "  provider TEXT NOT NULL,\n"
    "  granted_at_ms INTEGER NOT NULL,\n"
    "  granted_by TEXT NOT NULL,\n"
    "  PRIMARY KEY(tenant_id, provider)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS resource_owners (\n"
    "  kind TEXT NOT NULL,\n"
    "  resource_id TEXT NOT NULL,\n"
    "  tenant_id TEXT NOT NULL REFERENCES tenants(id),\n"
    "  created_at_ms INTEGER NOT NULL,\n"
    "  PRIMARY KEY(kind, resource_id)\n"
    ");";

// Migration n brings the store from version n-1 to n.
constexpr std::string_view kMigrations[] = {kMigration1, kMigration2};

// Answers store_no_rows_error when the auth_meta row is missing; open_auth_store prevents that by
// running kMetaBatch first.
Result<int64_t> read_schema_version(sqlite3* db) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, "SELECT schema_version FROM auth_meta WHERE id=1"));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return store_no_rows_error();
  return stmt.read_int64(0);
}

Status migrate_auth_store(sqlite3* db) {
  // The write lock is taken before the version is read. A second opener waiting on the lock
  // therefore sees the version the first one committed and does not rerun the same migration.
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(db));
  QH_TRY_ASSIGN(version, read_schema_version(db));
  if (version > kAuthStoreSchemaVersion) {
    return AppError(fmt::format("auth store schema {} is newer than this quillhart ({}); upgrade quillhart", version,
                                kAuthStoreSchemaVersion));
  }
  // Worked case: a store at version 0 runs kMigrations[0] and records 1, then runs kMigrations[1]
  // and records 2. A store already at 2 skips the loop and only commits. kMigrations needs an
  // entry for every version up to kAuthStoreSchemaVersion.
  for (int64_t n = version + 1; n <= kAuthStoreSchemaVersion; ++n) {
    QH_TRY_STATUS(sqlite_exec(db, kMigrations[n - 1]));
    QH_TRY_ASSIGN(update, Statement::prepare(db, "UPDATE auth_meta SET schema_version=?1 WHERE id=1"));
    QH_TRY_STATUS(update.bind(n));
    QH_TRY_STATUS(update.run());
  }
  return tx.commit();
}

}  // namespace

fs::path mcp_auth_dir(const fs::path& data_home) { return data_home / "auth"; }

namespace {

Result<PrivateStore> auth_store_open_checked(const fs::path& dir) {
  PrivateStoreOptions options;
  options.dir = dir;
  options.file_name = std::string(kAuthFileName);
  options.not_directory_message = "Auth storage must be a real directory, not a symlink";
  options.foreign_directory_message = "Auth storage must belong to the current user";
  options.not_private_file_message = "Auth database must be a private regular file";
  options.open_failure_under_message = true;
  // With foreign keys on, the REFERENCES tenants(id) clauses are enforced, so grants, keys and
  // owners must name an existing tenant.
  options.foreign_keys = true;
  options.synchronous_full = true;
  return open_private_store(options);
}

}  // namespace

Result<AuthStore> open_auth_store(const fs::path& dir) {
  QH_TRY_ASSIGN(store, auth_store_open_checked(dir));
  sqlite3* db = store.db.get();
  // Must come before migrate_auth_store, whose version read expects the auth_meta row to exist.
  QH_TRY_STATUS(sqlite_exec(db, kMetaBatch));
  QH_TRY_STATUS(migrate_auth_store(db));
  QH_TRY_ASSIGN(local, Statement::prepare(
                           db, "INSERT OR IGNORE INTO tenants(id, name, created_at_ms) VALUES(?1, 'Local owner', ?2)"));
  // The clock is clamped at 0 so a negative reading never reaches created_at_ms. INSERT OR IGNORE
  // keeps the name and creation time of an existing local tenant, and it runs after migration
  // because migration 1 creates the tenants table.
  QH_TRY_STATUS(local.bind(kLocalTenant, std::max<int64_t>(clock_now_ms(), 0)));
  QH_TRY_STATUS(local.run());
  return AuthStore{std::move(store.db), std::move(store.file)};
}

Result<AuthStore> open_auth_store_connection(const fs::path& dir) {
  QH_TRY_ASSIGN(store, auth_store_open_checked(dir));
  return AuthStore{std::move(store.db), std::move(store.file)};
}

Result<std::optional<AuthStore>> auth_store_open_if_present(const fs::path& dir) {
  const fs::path file = dir / kAuthFileName;
  std::error_code ec;
  // Links followed: a store reached through one is still refused when opened.
  if (!fs::exists(fs::status(file, ec)) || ec) {
    // An error from fs::status is handled like an absent file: it is logged and answered with an
    // empty optional, not an error.
    QH_LOG_DEBUG("no auth store at {}: {}", display_path(file), ec ? ec.message() : "no such file");
    return std::optional<AuthStore>();
  }
  // An existing file leads to the full open, so it is still checked, migrated and seeded.
  QH_TRY_ASSIGN(store, open_auth_store(dir));
  return std::optional<AuthStore>(std::move(store));
}

Result<int64_t> auth_store_schema_version(const AuthStore& store) { return read_schema_version(store.get()); }

}  // namespace qh
