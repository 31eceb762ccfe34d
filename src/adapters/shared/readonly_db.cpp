/*
 * Wraps a SQLite connection and its prepared statements in move-only owners that open read-only,
 * bind text, step rows and read typed columns. open sets a one-second busy timeout, so a read
 * waits briefly for a writer instead of failing at once. A statement keeps the raw connection
 * pointer for its error messages, so it must not outlive the ReadOnlyDb that prepared it. Every
 * SQLite failure becomes an AppError carrying SQLite's message.
 */
#include "adapters/shared/readonly_db.h"

#include <sqlite3.h>

namespace qh {

namespace {

AppError sqlite_error(sqlite3* db, int rc) {
  // The connection's message describes its last failure and is preferred; without a connection,
  // only the code's generic text is available.
  return AppError(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Readers wait briefly for an agent that is writing, never indefinitely.
constexpr int kBusyTimeoutMs = 1000;

}  // namespace

Result<ReadOnlyDb> ReadOnlyDb::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a connection even when it fails, so its message is read first
    // and the connection is then closed.
    AppError err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return err;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return ReadOnlyDb(db);
}

// The moved-from object is left null, so its destructor closes nothing.
ReadOnlyDb::ReadOnlyDb(ReadOnlyDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

ReadOnlyDb::~ReadOnlyDb() {
  if (db_) sqlite3_close(db_);
}

Result<ReadOnlyStatement> ReadOnlyDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // Finalizing whatever prepare left behind frees any partial statement before the error is
    // returned.
    sqlite3_finalize(stmt);
    return sqlite_error(db_, rc);
  }
  return ReadOnlyStatement(db_, stmt);
}

Result<bool> ReadOnlyDb::table_exists(std::string_view name) {
  // The name is bound to ?1 rather than spliced into the SQL, so quotes in it cannot change the
  // query.
  QH_TRY_ASSIGN(stmt, prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)"));
  QH_TRY_STATUS(stmt.bind_text(1, name));
  QH_TRY_ASSIGN(row, stmt.step());
  // EXISTS yields exactly one row; a missing row still reads as no such table.
  if (!row) return false;
  return stmt.integer(0).value_or(0) != 0;
}

// db_ is copied but not cleared, because only stmt_ decides what the destructor finalizes.
ReadOnlyStatement::ReadOnlyStatement(ReadOnlyStatement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

ReadOnlyStatement::~ReadOnlyStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status ReadOnlyStatement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string_view need not outlive this call.
  const int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  return ok_status();
}

Result<bool> ReadOnlyStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_, rc);
}

ColumnKind ReadOnlyStatement::kind(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ColumnKind::Integer;
    case SQLITE_FLOAT: return ColumnKind::Real;
    case SQLITE_TEXT: return ColumnKind::Text;
    case SQLITE_BLOB: return ColumnKind::Blob;
    default: return ColumnKind::Null;
  }
}

std::optional<std::string> ReadOnlyStatement::text(int col) const {
  // Only a value stored as text qualifies; an integer gives nothing here instead of being
  // converted, which is what as_text is for.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  // The length comes from sqlite3_column_bytes, so embedded NUL bytes are kept; a null pointer
  // becomes empty text.
  return std::string(p ? p : "", static_cast<size_t>(n));
}

std::optional<int64_t> ReadOnlyStatement::integer(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, col);
}

std::string ReadOnlyStatement::as_text(int col) const {
  const int type = sqlite3_column_type(stmt_, col);
  // NULL and blobs are excluded before asking for text; for integers and reals,
  // sqlite3_column_text yields their decimal form.
  if (type == SQLITE_NULL || type == SQLITE_BLOB) return std::string();
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p ? p : "", static_cast<size_t>(n));
}

}  // namespace qh
