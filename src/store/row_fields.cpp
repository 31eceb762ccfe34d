/*
 * Small helpers behind the row field tables: error text for unknown words, range checks for
 * unsigned reads and binds, and SQL assignment lists for updates.
 */
#include "store/row_fields.h"

namespace qh::row_fields_detail {

AppError unknown_word(std::string_view message, std::string_view text) {
  std::string out(message);
  // Only the first "{}" is replaced: "unknown state {}" with "x" gives "unknown state x".
  const size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, text);
  return AppError(std::move(out));
}

Result<uint64_t> unsigned_in_range(int64_t v, uint64_t max) {
  // The negative test comes first, so the cast never wraps a negative value into a large unsigned
  // one.
  if (v < 0 || static_cast<uint64_t>(v) > max) return AppError("out of range integral type conversion attempted");
  return static_cast<uint64_t>(v);
}

Status bind_unsigned(Statement& stmt, int param, uint64_t value) {
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return AppError("value does not fit in SQLite");
  }
  return stmt.bind_int64(param, static_cast<int64_t>(value));
}

// For example, columns "a, b", separator " AND " and param 3 give "a=?3 AND b=?4", and param ends
// at 5.
void append_assignments(std::string& sql, std::string_view columns, std::string_view separator, int& param) {
  bool first = true;
  while (!columns.empty()) {
    const size_t comma = columns.find(',');
    std::string_view name = columns.substr(0, comma);
    while (name.starts_with(' ')) name.remove_prefix(1);
    if (!first) sql += separator;
    first = false;
    sql += name;
    sql += "=?";
    sql += std::to_string(param++);
    columns = comma == std::string_view::npos ? std::string_view() : columns.substr(comma + 1);
  }
}

}  // namespace qh::row_fields_detail
