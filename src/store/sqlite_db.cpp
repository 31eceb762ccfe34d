#include "store/sqlite_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <system_error>

#include "core/files.h"
#include "core/text.h"
#include "logging/log_macros.h"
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

namespace fs = std::filesystem;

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

// A store file found where it was asked for: its path with the folder
// resolved, and what it was when looked at.
struct ExaminedStore {
  fs::path resolved;
  struct stat st {};
};

AppError not_a_regular_file(const fs::path& file) {
  return AppError(fmt::format("{} is not a regular file", display_path(file)));
}

// The folder is resolved as it stands, every link on the way followed; the
// file itself is looked at without following a link, and must be a regular
// file.
Result<ExaminedStore> examine_store_file(const fs::path& file) {
  const fs::path name = file.filename();
  if (name.empty() || name == "." || name == "..") {
    QH_LOG_DEBUG("store: {} names no file", display_path(file));
    return not_a_regular_file(file);
  }
  std::error_code ec;
  const fs::path dir = fs::canonical(file.has_parent_path() ? file.parent_path() : fs::path("."), ec);
  if (ec) {
    QH_LOG_DEBUG("store: the folder of {} cannot be resolved: {}", display_path(file), ec.message());
    return not_a_regular_file(file);
  }
  ExaminedStore examined{dir / name};
  if (::lstat(examined.resolved.c_str(), &examined.st) != 0) {
    QH_LOG_DEBUG("store: {} cannot be examined: {}", display_path(examined.resolved), std::strerror(errno));
    return not_a_regular_file(file);
  }
  if (!S_ISREG(examined.st.st_mode)) {
    QH_LOG_DEBUG("store: {} is a link or another kind of file", display_path(examined.resolved));
    return not_a_regular_file(file);
  }
  return examined;
}

// Whether the name still names the file examined (a failure to look is
// taken as no). Its kind is compared too: a link made at the name once the
// file was removed may be given the removed file's inode number.
bool still_examined(const ExaminedStore& examined) {
  struct stat now {};
  if (::lstat(examined.resolved.c_str(), &now) != 0) {
    QH_LOG_DEBUG("store: {} cannot be examined again: {}", display_path(examined.resolved), std::strerror(errno));
    return false;
  }
  return S_ISREG(now.st_mode) && same_file(now, examined.st);
}

// Every opening of an existing store comes here. SQLite is given the
// resolved path, and the name is looked at again once SQLite is done with
// it, so that a name replaced meanwhile (by a link or by another file) is
// refused rather than read, in the same words whether SQLite opened what it
// found there or failed on it: SQLite follows a link at the name itself, so
// a link to a database is opened, and one that leads nowhere (dangling, or
// back to its own name) fails there as "unable to open database file".
// SQLite's own SQLITE_OPEN_NOFOLLOW is not what refuses a link: it refuses
// one on any component of the path, not the last one only, and it stays
// with the connection, so that a `VACUUM INTO` a folder reached through a
// link would fail too. SQLite's own failures carry `open_context` in front
// when one is given.
Result<SqliteDb> open_store_file(const fs::path& file, SqliteAccess access,
                                 const std::optional<std::string>& open_context) {
  QH_TRY_ASSIGN(examined, examine_store_file(file));
  const int mode = access == SqliteAccess::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  auto db = sqlite_open_with_flags(examined.resolved, mode | SQLITE_OPEN_FULLMUTEX);
  const bool replaced = !still_examined(examined);
  if (replaced) return AppError(fmt::format("{} was replaced while it was being opened", display_path(file)));
  if (!db.ok()) return open_context ? std::move(db).error().context(*open_context) : std::move(db).error();
  return db;
}

}  // namespace

Result<SqliteDb> sqlite_open_existing(const std::filesystem::path& file, SqliteAccess access) {
  return open_store_file(file, access, std::nullopt);
}

Result<SqliteDb> sqlite_open_or_create(const std::filesystem::path& file) {
  return sqlite_open_with_flags(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
}

Result<SqliteDb> open_store_read_only(const std::filesystem::path& file) {
  return open_store_file(file, SqliteAccess::ReadOnly, fmt::format("could not open {} read-only", display_path(file)));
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
