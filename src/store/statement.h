#pragma once
// A prepared statement that finalises itself, with typed binds and reads.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qh {

struct SqlBlob {
  std::string bytes;
  bool operator==(const SqlBlob&) const = default;
};
// One SQLite value as stored: NULL, INTEGER, REAL, TEXT (raw bytes) or BLOB.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, SqlBlob>;
// Bytes to bind as a BLOB rather than TEXT, without a copy.
struct SqlBlobView {
  std::string_view bytes;
};

// What a query that must return one row answers when it matched nothing.
inline constexpr std::string_view kStoreNoRows = "Query returned no rows";
inline AppError store_no_rows_error() { return AppError(std::string(kStoreNoRows)); }
bool is_store_no_rows_error(const AppError& error);

// The storage class of one column value of the current row.
enum class ColumnKind : uint8_t { Integer, Real, Text, Blob, Null };
// "Integer", "Real", "Text", "Blob" or "Null", for messages about a column.
const char* column_kind_name(ColumnKind kind);

class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view sql);

  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds parameters 1..N in order, one per argument, and fails when the
  // statement has a different number of parameters. By type: integers
  // (bool as 0/1) as INTEGER, double as REAL, texts as TEXT, SqlBlob and
  // SqlBlobView as BLOB, SqlValue as what it holds, nullptr as NULL, and an
  // optional as its value or NULL when empty.
  template <typename... Args>
  Status bind(const Args&... args) {
    QH_TRY_STATUS(check_parameter_count(static_cast<int>(sizeof...(Args))));
    int index = 0;
    Status status;
    ((status.ok() ? (status = bind_at(++index, args), 0) : 0), ...);
    return status;
  }

  // Parameters are numbered from 1.
  Status bind_null(int index);
  Status bind_int64(int index, int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, std::string_view bytes);
  Status bind_value(int index, const SqlValue& value);

  // Advances: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Status run();
  // Ready for another run with new bindings.
  Status reset();

  // Columns are numbered from 0.
  int column_count() const;
  bool column_is_null(int index) const;
  int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;  // raw bytes; empty for NULL
  std::optional<std::string> column_optional_text(int index) const;
  SqlValue column_value(int index) const;
  ColumnKind column_kind(int index) const;
  // The name the statement gives the column ("name" of "SELECT name ...").
  std::string column_name(int index) const;
  // The value only when the column holds exactly that type: a database
  // another program writes may hold anything in any column.
  std::optional<std::string> column_if_text(int index) const;
  std::optional<int64_t> column_if_integer(int index) const;
  // Reads that accept only their own storage class (NULL only for the
  // optional ones); anything else fails with
  // "Invalid column type Text at index: 3, name: repository_id".
  Result<int64_t> read_int64(int index) const;
  Result<std::optional<int64_t>> read_optional_int64(int index) const;
  Result<std::string> read_text(int index) const;
  Result<std::optional<std::string>> read_optional_text(int index) const;
  // A column whose value could not be turned into what the caller reads from
  // it (a stored record that does not decode): "Conversion error from type
  // Text at index: 3" with the reason as its cause.
  AppError conversion_error(int index, AppError cause) const;
  // A blob's bytes (empty for any other type), valid until the next step,
  // reset or finalisation.
  std::string_view column_blob(int index) const;
  // A text column's raw bytes without a copy (empty for any other type),
  // valid as long as column_blob's view.
  std::string_view column_text_view(int index) const;
  // Any value as text: integers and reals as their decimal text, text
  // itself, NULL and blobs as the empty text.
  std::string column_as_text(int index) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check_bind(int rc) const;
  Status check_parameter_count(int given) const;

  Status bind_at(int index, std::nullptr_t) { return bind_null(index); }
  Status bind_at(int index, double value) { return bind_double(index, value); }
  Status bind_at(int index, std::string_view value) { return bind_text(index, value); }
  Status bind_at(int index, const std::string& value) { return bind_text(index, value); }
  Status bind_at(int index, const char* value) { return bind_text(index, value); }
  Status bind_at(int index, const SqlBlob& blob) { return bind_blob(index, blob.bytes); }
  Status bind_at(int index, SqlBlobView blob) { return bind_blob(index, blob.bytes); }
  Status bind_at(int index, const SqlValue& value) { return bind_value(index, value); }
  template <std::integral T>
  Status bind_at(int index, T value) {
    return bind_int64(index, static_cast<int64_t>(value));
  }
  template <typename T>
  Status bind_at(int index, const std::optional<T>& value) {
    return value ? bind_at(index, *value) : bind_null(index);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace qh
