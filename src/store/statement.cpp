/*
 * Wraps one prepared SQLite statement tied to the connection it came from. Use runs in order:
 * prepare compiles the SQL, the bind calls set parameters, step or run advance, and the column
 * readers look at the row the last step returned true for; reset makes the statement ready to run
 * again. Failures from SQLite take the connection's last error through sqlite_error. The column
 * readers come in three kinds: plain ones that fall back to an empty or converted value, column_if
 * ones that give nothing on a different kind, and read ones that fail on a different kind.
 */
#include "store/statement.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "store/sqlite_db.h"

namespace qh {

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; any text after it is ignored because no tail
  // pointer is asked for.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return sqlite_error(db);
  }
  // SQL that is empty or only comments prepares successfully but yields no statement, so it is
  // refused here.
  if (!stmt) return AppError("empty SQL statement");
  return Statement(db, stmt);
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// The statement held here is finalised before taking over the other's; the other keeps its db_ but
// no statement, so its destructor does nothing.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Status Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return sqlite_error(db_);
  return ok_status();
}

Status Statement::check_parameter_count(int given) const {
  // SQLite reports the highest parameter index, not how many distinct ones appear: "?1 AND ?3"
  // wants 3.
  const int wanted = sqlite3_bind_parameter_count(stmt_);
  if (given != wanted) {
    return AppError(fmt::format("Statement takes {} parameters, {} given", wanted, given));
  }
  return ok_status();
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_int64(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end as soon as this returns.
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::string_view bytes) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_value(int index, const SqlValue& value) {
  // The case numbers follow the alternative order of SqlValue: null, integer, real, text, then
  // blob.
  switch (value.index()) {
    case 0: return bind_null(index);
    case 1: return bind_int64(index, std::get<int64_t>(value));
    case 2: return bind_double(index, std::get<double>(value));
    case 3: return bind_text(index, std::get<std::string>(value));
    default: return bind_blob(index, std::get<SqlBlob>(value).bytes);
  }
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_);
}

// Rows are stepped through and thrown away until SQLITE_DONE; the first failing step ends the loop
// with its error.
Status Statement::run() {
  while (true) {
    QH_TRY_ASSIGN(row, step());
    if (!row) return ok_status();
  }
}

Status Statement::reset() {
  // The result of sqlite3_reset is dropped because it only repeats the last step's failure, so
  // this always succeeds; clearing the bindings sets every parameter back to NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return ok_status();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  // The text is fetched before its length so the byte count is that of the text form; NULL gives
  // an empty string, and an integer 42 reads as "42".
  const auto* text = sqlite3_column_text(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

const char* column_kind_name(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Integer: return "Integer";
    case ColumnKind::Real: return "Real";
    case ColumnKind::Text: return "Text";
    case ColumnKind::Blob: return "Blob";
    case ColumnKind::Null: return "Null";
  }
  // Reached only for a value outside the named enumerators.
  return "Null";
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? std::string(name) : std::string();
}

ColumnKind Statement::column_kind(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnKind::Integer;
    case SQLITE_FLOAT: return ColumnKind::Real;
    case SQLITE_TEXT: return ColumnKind::Text;
    case SQLITE_BLOB: return ColumnKind::Blob;
    default: return ColumnKind::Null;
  }
}

std::optional<std::string> Statement::column_if_text(int index) const {
  if (column_kind(index) != ColumnKind::Text) return std::nullopt;
  return column_text(index);
}

std::optional<int64_t> Statement::column_if_integer(int index) const {
  if (column_kind(index) != ColumnKind::Integer) return std::nullopt;
  return column_int64(index);
}

namespace {

AppError invalid_column_type(const Statement& stmt, int index) {
  return AppError(fmt::format("Invalid column type {} at index: {}, name: {}",
                              column_kind_name(stmt.column_kind(index)), index, stmt.column_name(index)));
}

}  // namespace

bool is_store_no_rows_error(const AppError& error) { return error.root_cause() == kStoreNoRows; }

AppError Statement::conversion_error(int index, AppError cause) const {
  return std::move(cause).context(fmt::format("Conversion error from type {} at index: {}",
                                              column_kind_name(column_kind(index)), index));
}

Result<int64_t> Statement::read_int64(int index) const {
  // No conversion is made: a real 3.0 or the text "3" fails with the column's kind and name.
  if (column_kind(index) != ColumnKind::Integer) return invalid_column_type(*this, index);
  return column_int64(index);
}

Result<std::optional<int64_t>> Statement::read_optional_int64(int index) const {
  // NULL gives an empty optional, while a real or text value still fails as in read_int64.
  if (column_is_null(index)) return std::optional<int64_t>();
  QH_TRY_ASSIGN(v, read_int64(index));
  return std::optional<int64_t>(v);
}

Result<std::string> Statement::read_text(int index) const {
  if (column_kind(index) != ColumnKind::Text) return invalid_column_type(*this, index);
  return column_text(index);
}

Result<std::optional<std::string>> Statement::read_optional_text(int index) const {
  if (column_is_null(index)) return std::optional<std::string>();
  QH_TRY_ASSIGN(v, read_text(index));
  return std::optional<std::string>(std::move(v));
}

// The view points into SQLite's memory and lasts only until the next step, reset or finalise; a
// zero-length blob gives an empty view.
std::string_view Statement::column_blob(int index) const {
  if (column_kind(index) != ColumnKind::Blob) return {};
  const void* data = sqlite3_column_blob(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);
  if (!data) return {};
  return std::string_view(static_cast<const char*>(data), static_cast<size_t>(n));
}

std::string_view Statement::column_text_view(int index) const {
  if (column_kind(index) != ColumnKind::Text) return {};
  const unsigned char* data = sqlite3_column_text(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);
  if (!data) return {};
  return std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
}

// Integers and reals are turned into text by SQLite, so 2.5 reads as "2.5"; NULL and blobs give an
// empty string.
std::string Statement::column_as_text(int index) const {
  const ColumnKind kind = column_kind(index);
  if (kind == ColumnKind::Null || kind == ColumnKind::Blob) return {};
  return column_text(index);
}

SqlValue Statement::column_value(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return column_int64(index);
    case SQLITE_FLOAT: return column_double(index);
    case SQLITE_TEXT: return column_text(index);
    // The blob bytes are copied into an owned string, so the value outlives the current row.
    case SQLITE_BLOB: return SqlBlob{std::string(column_blob(index))};
    default: return std::monostate{};
  }
}

}  // namespace qh
