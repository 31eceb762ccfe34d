#include "store/sqlite_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <string>

#include "core/text.h"
#include "store/statement.h"

namespace qh {

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

void SqliteDb::close() {
  if (db_) {
    // v2 defers the close until unfinalised statements are gone, so an
    // early return elsewhere can never leak the file handle.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

int sqlite_result_code(const AppError& error) {
  const auto* code = error.payload<SqliteResultCode>();
  return code ? code->code : 0;
}

bool sqlite_is_busy(const AppError& error) { return (sqlite_result_code(error) & 0xff) == SQLITE_BUSY; }

bool sqlite_is_constraint(const AppError& error) {
  return (sqlite_result_code(error) & 0xff) == SQLITE_CONSTRAINT;
}

AppError sqlite_error(sqlite3* db) {
  if (!db) return AppError("out of memory opening the database").with_payload(SqliteResultCode{SQLITE_NOMEM});
  return AppError(sqlite3_errmsg(db)).with_payload(SqliteResultCode{sqlite3_extended_errcode(db)});
}

namespace {

Result<SqliteDb> sqlite_open_with_flags(const std::filesystem::path& file, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return sqlite_error(raw);
  sqlite3_extended_result_codes(raw, 1);
  rc = sqlite3_busy_timeout(raw, kStoreBusyTimeoutMs);
  if (rc != SQLITE_OK) return sqlite_error(raw);
  return db;
}

}  // namespace

Result<SqliteDb> sqlite_open_existing(const std::filesystem::path& file, SqliteAccess access) {
  return sqlite_open_with_flags(file, (access == SqliteAccess::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                                          SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX);
}

Result<SqliteDb> sqlite_open_or_create(const std::filesystem::path& file) {
  return sqlite_open_with_flags(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
}

Result<SqliteDb> open_store_read_only(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return AppError(fmt::format("{} is not a regular file", display_path(file)));
  }
  auto db = sqlite_open_existing(file, SqliteAccess::ReadOnly);
  if (!db.ok()) return std::move(db).error().context(fmt::format("could not open {} read-only", display_path(file)));
  return db;
}

Result<SqliteDb> sqlite_open_foreign_readonly(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return sqlite_error(raw);
  sqlite3_busy_timeout(raw, kForeignBusyTimeoutMs);
  return db;
}

Result<bool> sqlite_table_exists(sqlite3* db, std::string_view table) {
  QH_TRY_ASSIGN(stmt,
                Statement::prepare(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)"));
  QH_TRY_STATUS(stmt.bind_text(1, table));
  QH_TRY_ASSIGN(row, stmt.step());
  return row && stmt.column_int64(0) != 0;
}

Status sqlite_exec(sqlite3* db, std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    AppError err(message ? std::string(message) : std::string(sqlite3_errstr(rc)));
    err.with_payload(SqliteResultCode{db ? sqlite3_extended_errcode(db) : rc});
    sqlite3_free(message);
    return err;
  }
  return ok_status();
}

int64_t sqlite_changes(sqlite3* db) { return sqlite3_changes64(db); }

void sqlite_rollback_if_open(sqlite3* db) {
  if (db && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace qh
