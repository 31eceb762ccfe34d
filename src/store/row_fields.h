#pragma once
// The field table of a stored row: each column is written down once, as a
// row naming the column and the member it is read into, and the same rows
// give both the column list of the SELECT and the decoding of its results.
//
//   constexpr RowField<TenantRecord> kTenantFields[] = {
//       row_field<&TenantRecord::id>("id"),
//       row_field<&TenantRecord::disabled_at_ms>("disabled_at_ms"),  // NULL: empty
//   };
//   row_select(kTenantFields, "FROM tenants WHERE id=?1")
//   QH_TRY_ASSIGN(tenant, row_read(stmt, kTenantFields));
//
// Columns are read in table order and the first failing one ends the
// decoding, with the statement's own error for a value of the wrong storage
// class ("Invalid column type Text at index: 3, name: state"). How a member
// reads by its type:
//   std::string            TEXT
//   int64_t                INTEGER
//   bool                   INTEGER, true unless 0
//   uint64_t, uint32_t     INTEGER in range, else "out of range integral
//                          type conversion attempted"
//   std::optional<T>       NULL as empty, anything else as T
// Values that are not plain (enumerations, JSON documents, checked numbers)
// plug in a codec per row:
//
//   struct Codec {
//     static Result<T> read(const Statement& row, int index);
//   };
//
// whose error is the row's as it stands; RowText wraps a conversion of the
// column's text and RowWord a word parsed back into an enumeration. A member may sit in a nested record: row_field<&Claim::key,
// &ClaimKey::issue_number>. Rows that fit none of this are written by hand:
// a RowField with its own read function (a captureless lambda), which may
// read several adjacent columns (`width`, the columns listed in `column`).
//
// The same rows write a whole record back: row_update names every column
// but the key and fixed ones (RowRole) and finds the row by the key ones,
// and row_bind_update binds the record's members to it. A member binds as
// it reads (an unsigned one beyond the largest INTEGER fails with "value
// does not fit in SQLite"; an empty optional as NULL); a codec that writes
// gives `static Status bind(Statement& stmt, int param, const T& value)`.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/member_traits.h"
#include "base/result.h"
#include "store/statement.h"

namespace qh {

// What a row is to a write of the whole record.
enum class RowRole : unsigned char {
  // Written by every write.
  Data,
  // Names the record: a write finds its row by these columns.
  Key,
  // Set when the record is made, never written again.
  Fixed,
};

template <typename Record>
struct RowField {
  using RecordType = Record;
  // The column as the SELECT lists it (the columns, ", "-separated, of a
  // row that reads several).
  std::string_view column;
  // How many result columns the row reads.
  int width = 1;
  // Reads the row's columns, the first of them at `index`, into the record.
  Status (*read)(const Statement& row, int index, Record& record) = nullptr;
  // Binds the row's columns as the parameters from `param` on; a row
  // without one is never written from the record.
  Status (*bind)(Statement& stmt, int param, const Record& record) = nullptr;
  RowRole role = RowRole::Data;
};

// The plain codec: the member's type says how the column reads.
struct RowPlain {};

namespace row_fields_detail {

// `message` with "{}" (if any) standing for the text.
AppError unknown_word(std::string_view message, std::string_view text);

inline Status bind_text_of(Statement& stmt, int param, std::string_view text) { return stmt.bind_text(param, text); }
inline Status bind_text_of(Statement& stmt, int param, const Result<std::string>& text) {
  if (!text.ok()) return text.error();
  return stmt.bind_text(param, *text);
}

}  // namespace row_fields_detail

// A TEXT column turned into the member's value by `Convert`, a function
// Result<T>(std::string_view) whose error is the row's. With `Write` (a
// function of the value giving its text, or a Result of it), the value is
// written as that text.
template <auto Convert, auto Write = nullptr>
struct RowText {
  static auto read(const Statement& row, int index) -> decltype(Convert(std::string_view())) {
    QH_TRY_ASSIGN(text, row.read_text(index));
    return Convert(text);
  }
  template <typename T>
    requires(!std::is_null_pointer_v<decltype(Write)>)
  static Status bind(Statement& stmt, int param, const T& value) {
    return row_fields_detail::bind_text_of(stmt, param, Write(value));
  }
};

// A TEXT column holding one of a set of words, read back by `Parse` (a
// function std::optional<T>(std::string_view)); any other text fails with
// `Message`, in which "{}" stands for the text. With `Word` (the value's
// word), the value is written as its word.
template <auto Parse, const char* Message, auto Word = nullptr>
struct RowWord {
  static auto read(const Statement& row, int index) -> Result<typename decltype(Parse(std::string_view()))::value_type> {
    QH_TRY_ASSIGN(text, row.read_text(index));
    auto value = Parse(text);
    if (!value) return row_fields_detail::unknown_word(Message, text);
    return *value;
  }
  template <typename T>
    requires(!std::is_null_pointer_v<decltype(Word)>)
  static Status bind(Statement& stmt, int param, const T& value) {
    return stmt.bind_text(param, Word(value));
  }
};

namespace row_fields_detail {

// "out of range integral type conversion attempted" unless 0 <= v <= max.
Result<uint64_t> unsigned_in_range(int64_t v, uint64_t max);

template <typename T>
Result<T> read_plain(const Statement& row, int index) {
  if constexpr (std::is_same_v<T, std::string>) {
    return row.read_text(index);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return row.read_int64(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    QH_TRY_ASSIGN(v, row.read_int64(index));
    return v != 0;
  } else {
    static_assert(std::is_same_v<T, uint64_t> || std::is_same_v<T, uint32_t>, "no plain column read for this type");
    QH_TRY_ASSIGN(v, row.read_int64(index));
    QH_TRY_ASSIGN(n, unsigned_in_range(v, static_cast<uint64_t>(std::numeric_limits<T>::max())));
    return static_cast<T>(n);
  }
}

// "value does not fit in SQLite" beyond the largest INTEGER.
Status bind_unsigned(Statement& stmt, int param, uint64_t value);

template <typename T>
Status bind_plain(Statement& stmt, int param, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return stmt.bind_text(param, value);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return bind_unsigned(stmt, param, value);
  } else {
    static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, bool> || std::is_same_v<T, uint32_t>,
                  "no plain column bind for this type");
    return stmt.bind_int64(param, static_cast<int64_t>(value));
  }
}

template <typename Codec, typename T>
concept Binds = std::is_same_v<Codec, RowPlain> || requires(Statement& stmt, const T& value) {
  { Codec::bind(stmt, 1, value) } -> std::same_as<Status>;
};

template <typename Codec, typename T>
Status bind_value(Statement& stmt, int param, const T& value) {
  if constexpr (std::is_same_v<Codec, RowPlain>) {
    return bind_plain(stmt, param, value);
  } else {
    return Codec::bind(stmt, param, value);
  }
}

template <typename Codec, typename T>
Result<T> read_value(const Statement& row, int index) {
  if constexpr (std::is_same_v<Codec, RowPlain>) {
    return read_plain<T>(row, index);
  } else {
    return Codec::read(row, index);
  }
}

// The member at the end of a path of member pointers.
template <auto First, auto... Rest, typename Record>
constexpr auto& member_at(Record& record) {
  if constexpr (sizeof...(Rest) == 0) {
    return record.*First;
  } else {
    return member_at<Rest...>(record.*First);
  }
}

template <auto First, auto... Rest>
struct Last {
  using Type = typename Last<Rest...>::Type;
};
template <auto Only>
struct Last<Only> {
  using Type = typename MemberOf<decltype(Only)>::Type;
};

template <typename Codec, auto First, auto... Rest>
struct Row {
  using Record = typename MemberOf<decltype(First)>::Record;
  using Type = typename Last<First, Rest...>::Type;
  using Value = typename OptionalOf<Type>::Value;

  static Status read(const Statement& row, int index, Record& record) {
    Type& member = member_at<First, Rest...>(record);
    if constexpr (OptionalOf<Type>::value) {
      if (row.column_is_null(index)) {
        member.reset();
        return ok_status();
      }
    }
    QH_TRY_ASSIGN(value, (read_value<Codec, Value>(row, index)));
    member = std::move(value);
    return ok_status();
  }

  static Status bind(Statement& stmt, int param, const Record& record) {
    const Type& member = member_at<First, Rest...>(record);
    if constexpr (OptionalOf<Type>::value) {
      if (!member) return stmt.bind_null(param);
      return bind_value<Codec>(stmt, param, *member);
    } else {
      return bind_value<Codec>(stmt, param, member);
    }
  }

  static constexpr RowField<Record> field(std::string_view column, RowRole role) {
    if constexpr (Binds<Codec, Value>) {
      return RowField<Record>{column, 1, &read, &bind, role};
    } else {
      return RowField<Record>{column, 1, &read, nullptr, role};
    }
  }
};

// Whether a write of the whole record sets the row's columns.
template <typename Record>
constexpr bool row_is_set(const RowField<Record>& field) {
  return field.bind != nullptr && field.role == RowRole::Data;
}

// Appends "name=?N" for each of the row's columns, joined by `separator`.
void append_assignments(std::string& sql, std::string_view columns, std::string_view separator, int& param);

template <typename R>
struct ResultValue;
template <typename T>
struct ResultValue<Result<T>> {
  using Type = T;
};

template <typename Read>
using ReadValue = typename ResultValue<std::invoke_result_t<Read&, const Statement&>>::Type;

template <typename Fields>
using RecordOf = typename std::remove_cvref_t<decltype(*std::begin(std::declval<const Fields&>()))>::RecordType;

}  // namespace row_fields_detail

// One column read by `Codec`, NULL as empty: for rows written by hand.
template <typename Codec, typename T = typename row_fields_detail::ResultValue<
                              decltype(Codec::read(std::declval<const Statement&>(), 0))>::Type>
Result<std::optional<T>> row_read_optional(const Statement& row, int index) {
  if (row.column_is_null(index)) return std::optional<T>();
  QH_TRY_ASSIGN(value, Codec::read(row, index));
  return std::optional<T>(std::move(value));
}

// The row of the member at the end of `Path`, read by its type.
template <auto... Path>
constexpr auto row_field(std::string_view column, RowRole role = RowRole::Data) {
  return row_fields_detail::Row<RowPlain, Path...>::field(column, role);
}

// The row of the member at the end of `Path`, read by `Codec`.
template <typename Codec, auto... Path>
constexpr auto row_field(std::string_view column, RowRole role = RowRole::Data) {
  return row_fields_detail::Row<Codec, Path...>::field(column, role);
}

// The rows' columns in table order, ", "-separated.
template <typename Record>
std::string row_columns(std::span<const RowField<Record>> fields) {
  std::string out;
  for (const auto& field : fields) {
    if (!out.empty()) out += ", ";
    out += field.column;
  }
  return out;
}

template <typename Fields, typename Record = row_fields_detail::RecordOf<Fields>>
std::string row_columns(const Fields& fields) {
  return row_columns(std::span<const RowField<Record>>(fields));
}

// "SELECT <the rows' columns> <rest>".
template <typename Fields>
std::string row_select(const Fields& fields, std::string_view rest) {
  std::string sql = "SELECT " + row_columns(fields);
  sql += ' ';
  sql += rest;
  return sql;
}

// Reads the rows' columns of the current row into the record, the first
// row's at `first`; the first error wins.
template <typename Record>
Status row_read_fields(const Statement& row, Record& record,
                       std::type_identity_t<std::span<const RowField<Record>>> fields, int first = 0) {
  int index = first;
  for (const auto& field : fields) {
    QH_TRY_STATUS(field.read(row, index, record));
    index += field.width;
  }
  return ok_status();
}

// The current row as a whole record.
template <typename Fields, typename Record = row_fields_detail::RecordOf<Fields>>
Result<Record> row_read(const Statement& row, const Fields& fields) {
  Record record{};
  QH_TRY_STATUS(row_read_fields(row, record, std::span<const RowField<Record>>(fields)));
  return record;
}

// "UPDATE <table> SET a=?1, b=?2 WHERE k=?3 AND ...": every row written
// but the key and fixed ones set, the row found by the key ones (a table
// written back has at least one).
template <typename Record>
std::string row_update(std::span<const RowField<Record>> fields, std::string_view table) {
  std::string sql = "UPDATE " + std::string(table) + " SET ";
  int param = 1;
  bool first = true;
  for (const auto& field : fields) {
    if (!row_fields_detail::row_is_set(field)) continue;
    if (!first) sql += ", ";
    first = false;
    row_fields_detail::append_assignments(sql, field.column, ", ", param);
  }
  sql += " WHERE ";
  first = true;
  for (const auto& field : fields) {
    if (field.role != RowRole::Key) continue;
    if (!first) sql += " AND ";
    first = false;
    row_fields_detail::append_assignments(sql, field.column, " AND ", param);
  }
  return sql;
}

template <typename Fields, typename Record = row_fields_detail::RecordOf<Fields>>
std::string row_update(const Fields& fields, std::string_view table) {
  return row_update(std::span<const RowField<Record>>(fields), table);
}

// Binds the record to a row_update statement of the same rows.
template <typename Record>
Status row_bind_update(Statement& stmt, const Record& record,
                       std::type_identity_t<std::span<const RowField<Record>>> fields) {
  int param = 1;
  for (const auto& field : fields) {
    if (!row_fields_detail::row_is_set(field)) continue;
    QH_TRY_STATUS(field.bind(stmt, param, record));
    param += field.width;
  }
  for (const auto& field : fields) {
    if (field.role != RowRole::Key) continue;
    QH_TRY_STATUS(field.bind(stmt, param, record));
    param += field.width;
  }
  return ok_status();
}

// Steps through every row of a prepared, bound statement, hands each to
// `read` (which returns Result<T>) and collects the values in row order; the
// first error ends it and no partial list is returned.
template <typename Read, typename T = row_fields_detail::ReadValue<Read>>
Result<std::vector<T>> row_collect(Statement& stmt, Read&& read) {
  std::vector<T> rows;
  while (true) {
    QH_TRY_ASSIGN(more, stmt.step());
    if (!more) return rows;
    QH_TRY_ASSIGN(row, read(static_cast<const Statement&>(stmt)));
    rows.push_back(std::move(row));
  }
}

// Every remaining row as a record, in row order.
template <typename Fields, typename Record = row_fields_detail::RecordOf<Fields>>
Result<std::vector<Record>> row_read_all(Statement& stmt, const Fields& fields) {
  return row_collect(stmt, [&](const Statement& row) { return row_read(row, fields); });
}

// The next row handed to `read` (which returns Result<T>), or nothing when
// the statement is done.
template <typename Read, typename T = row_fields_detail::ReadValue<Read>>
Result<std::optional<T>> row_next(Statement& stmt, Read&& read) {
  QH_TRY_ASSIGN(more, stmt.step());
  if (!more) return std::optional<T>();
  QH_TRY_ASSIGN(row, read(static_cast<const Statement&>(stmt)));
  return std::optional<T>(std::move(row));
}

// The next row as a record, or nothing when the statement is done.
template <typename Fields, typename Record = row_fields_detail::RecordOf<Fields>>
Result<std::optional<Record>> row_read_next(Statement& stmt, const Fields& fields) {
  return row_next(stmt, [&](const Statement& row) { return row_read(row, fields); });
}

}  // namespace qh
