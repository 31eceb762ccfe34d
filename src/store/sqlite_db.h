#pragma once
// An owned SQLite connection and the few calls every store makes on it.
// sqlite3.h stays out of this header; callers that need the raw API include
// it themselves.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

struct sqlite3;

namespace qh {

// Closes its connection when dropped.
class SqliteDb {
 public:
  SqliteDb() = default;
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  ~SqliteDb() { close(); }
  SqliteDb(SqliteDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  void close();

 private:
  sqlite3* db_ = nullptr;
};

inline constexpr int kStoreBusyTimeoutMs = 5000;

enum class SqliteAccess : uint8_t { ReadWrite, ReadOnly };

// Opens one of the program's existing stores, never creating it, with the
// store busy timeout. The folder the file is in may be reached through
// symbolic links (a home under a linked /home, a data home that is itself a
// link to another disk): it is resolved first, as it stands. The file itself
// must be a regular file, never a link to one: anything else, or a file that
// cannot be examined, is refused with "{} is not a regular file". Other
// failures are SQLite's error.
//
// What is guaranteed: the connection is on a file that was a regular file at
// that name in the resolved folder both just before SQLite opened it and
// just after; a name replaced in between, by a link or another file, is
// refused ("{} was replaced while it was being opened"), whether SQLite
// opened what it found there or failed on it. A file swapped in and swapped
// back again between the two looks is not noticed, nor is a new regular
// file that took the inode number of one removed from that name. Other
// files the connection names later (`VACUUM INTO`) may be reached through
// links.
Result<SqliteDb> sqlite_open_existing(const std::filesystem::path& file, SqliteAccess access);

// Opens a database file read-write, creating it with SQLite's default
// permissions when absent, with the store busy timeout. For the few stores
// that live in plain files rather than private ones.
Result<SqliteDb> sqlite_open_or_create(const std::filesystem::path& file);
// One of the program's own stores opened only to read it (a backup, a
// cleanup plan): sqlite_open_existing's opening, read-only, with SQLite's
// failures under "could not open {} read-only".
Result<SqliteDb> open_store_read_only(const std::filesystem::path& file);

// Readers of another program's database wait briefly for its writer, never
// for long.
inline constexpr int kForeignBusyTimeoutMs = 1000;

// Opens another program's database (an agent's own store) read-only: no page
// of it is ever changed. SQLite still takes its reader locks and, beside a
// database in WAL mode, may create the "-wal" and "-shm" files that readers
// share with the writer. (Opening it `immutable` would spare those files but
// could read stale pages while the agent writes.) A symbolic link is followed,
// as the program itself would. Fails with SQLite's message.
Result<SqliteDb> sqlite_open_foreign_readonly(const std::filesystem::path& file);

// Whether a table of that name exists.
Result<bool> sqlite_table_exists(sqlite3* db, std::string_view table);

// The SQLite result code (extended form) that errors of this layer carry as
// their payload, so callers can tell a busy database or a constraint apart.
struct SqliteResultCode {
  int code = 0;
};
// The extended result code an error carries, or 0 when it came from elsewhere.
int sqlite_result_code(const AppError& error);
// Whether the error is SQLite's "database is locked" (SQLITE_BUSY, any form).
bool sqlite_is_busy(const AppError& error);
// Whether the error is a constraint violation (SQLITE_CONSTRAINT, any form).
bool sqlite_is_constraint(const AppError& error);

// The connection's last error as an error value.
AppError sqlite_error(sqlite3* db);
// Runs one or more statements that return no rows.
Status sqlite_exec(sqlite3* db, std::string_view sql);
// Rows changed by the connection's most recent INSERT, UPDATE or DELETE.
int64_t sqlite_changes(sqlite3* db);
// Ends any transaction still open on the connection; its own failure is
// ignored because the caller already reports the first error.
void sqlite_rollback_if_open(sqlite3* db);

}  // namespace qh
