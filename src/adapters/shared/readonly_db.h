#pragma once
// An agent's SQLite database opened read-only. The agent owns it: nothing
// here writes, creates or locks it beyond SQLite's own reader locks.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qh {

class ReadOnlyStatement;

class ReadOnlyDb {
 public:
  // Fails with SQLite's message when the file cannot be opened.
  static Result<ReadOnlyDb> open(const std::filesystem::path& path);
  ReadOnlyDb(ReadOnlyDb&& other) noexcept;
  ReadOnlyDb& operator=(ReadOnlyDb&&) = delete;
  ~ReadOnlyDb();

  Result<ReadOnlyStatement> prepare(std::string_view sql);
  // Whether a table of that name exists.
  Result<bool> table_exists(std::string_view name);

 private:
  explicit ReadOnlyDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

enum class ColumnKind { Integer, Real, Text, Blob, Null };

class ReadOnlyStatement {
 public:
  ReadOnlyStatement(ReadOnlyStatement&& other) noexcept;
  ReadOnlyStatement& operator=(ReadOnlyStatement&&) = delete;
  ~ReadOnlyStatement();

  Status bind_text(int index, std::string_view text);
  // True with a row, false when done, an error when stepping failed.
  Result<bool> step();

  ColumnKind kind(int col) const;
  // The value when the column holds exactly that type.
  std::optional<std::string> text(int col) const;
  std::optional<int64_t> integer(int col) const;
  // Any value as text: integers and reals as their decimal text, text
  // itself, NULL and blobs as the empty text.
  std::string as_text(int col) const;

 private:
  friend class ReadOnlyDb;
  ReadOnlyStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace qh
