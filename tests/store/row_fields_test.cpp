/*
 * Tests a table-driven row mapper. A constant array of RowField entries names one or more columns
 * for each struct member and says how to decode them, and optionally how to bind them back. That
 * same array drives the column list, the SELECT and UPDATE text, row reading and update binding.
 * The read tests build a SELECT of literal values, override single columns to provoke each
 * failure, and compare the exact error text. The write tests update a keyed row in a real table
 * through a second field table with Key and Fixed roles, then read it back to see which columns
 * changed.
 */
#include "store/row_fields.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "support/sql_text.h"

namespace qh {
namespace {

using test::MemoryDb;

enum class Colour { Red, Green };

// Codec for RowText: maps stored text to a Colour, case-sensitively, and returns its own error for
// anything else. The reader passes that error through unchanged, so 'blue' reports "stored colour
// blue is unknown".
Result<Colour> stored_colour(std::string_view text) {
  if (text == "red") return Colour::Red;
  if (text == "green") return Colour::Green;
  return AppError("stored colour " + std::string(text) + " is unknown");
}

// Codec for RowWord: reports an unknown word only as nullopt. The message then comes from the
// format string given beside it, so 'Red' becomes "stored tint Red is unknown".
std::optional<Colour> colour_word(std::string_view text) {
  if (text == "red") return Colour::Red;
  if (text == "green") return Colour::Green;
  return std::nullopt;
}

// The {} is filled with the rejected stored text, as the tint failure case shows.
constexpr char kUnknownTint[] = "stored tint {} is unknown";

struct Span {
  int64_t from = 0;
  int64_t to = 0;
};

struct Sample {
  std::string name;
  int64_t count = 0;
  bool flag = false;
  uint32_t small = 0;
  uint64_t big = 0;
  // Starts with a value so a NULL column can be seen to empty it, rather than leave the default in
  // place.
  std::optional<std::string> note = "untouched";
  std::optional<int64_t> at;
  Colour colour = Colour::Red;
  std::optional<Colour> tint;
  struct {
    std::string label;
  } inner;
  Span span;  // two columns, read by hand
};

// Reads two consecutive columns starting at index. A type error in either column returns before
// the order check, so span_to 'x' fails at index 11, while span_to 0 with span_from 1 fails the
// check. out.span is written only on success.
Status read_span(const Statement& row, int index, Sample& out) {
  QH_TRY_ASSIGN(from, row.read_int64(index));
  QH_TRY_ASSIGN(to, row.read_int64(index + 1));
  if (to < from) return AppError("span ends before it starts");
  out.span = Span{from, to};
  return ok_status();
}

using Inner = decltype(Sample::inner);

// Entry order fixes each column's index: name is 0 and tint is 8, label is 9 (reached through the
// nested inner member), and span_from and span_to are 10 and 11. The hand-written last entry gives
// its column text verbatim, the count 2 and its reader.
constexpr RowField<Sample> kSampleFields[] = {
    row_field<&Sample::name>("name"),
    row_field<&Sample::count>("count"),
    row_field<&Sample::flag>("flag"),
    row_field<&Sample::small>("small"),
    row_field<&Sample::big>("big"),
    row_field<&Sample::note>("note"),
    row_field<&Sample::at>("at"),
    row_field<RowText<stored_colour>, &Sample::colour>("colour"),
    row_field<RowWord<colour_word, kUnknownTint>, &Sample::tint>("tint"),
    row_field<&Sample::inner, &Inner::label>("label"),
    RowField<Sample>{"span_from, span_to", 2, &read_span},
};

// The columns of kSampleFields as literals, each replaceable by name.
std::string sample_select(const std::vector<std::pair<std::string, std::string>>& overrides) {
  // Defaults sit at the edges: small is the uint32 maximum, big is the int64 maximum, count is
  // negative, and flag 2 must still read as true.
  std::vector<std::pair<std::string, std::string>> columns = {
      {"name", "'n'"},       {"count", "-3"},   {"flag", "2"},       {"small", "4294967295"},
      {"big", "9223372036854775807"}, {"note", "NULL"}, {"at", "7"}, {"colour", "'green'"},
      {"tint", "NULL"},      {"label", "'l'"},  {"span_from", "1"},  {"span_to", "2"},
  };
  // Overrides replace a literal by column name. An unknown name changes nothing, and a later
  // override of the same name wins.
  for (const auto& [name, value] : overrides) {
    for (auto& column : columns) {
      if (column.first == name) column.second = value;
    }
  }
  std::string sql = "SELECT ";
  // Builds text like "SELECT 'n' AS name, -3 AS count, ...". The AS aliases supply the names that
  // appear in type errors.
  for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i].second + " AS " + columns[i].first;
  return sql;
}

// Reads only the first row. An empty result is turned into the error "no row".
Result<Sample> read_sample(sqlite3* db, const std::vector<std::pair<std::string, std::string>>& overrides) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(db, sample_select(overrides)));
  QH_TRY_ASSIGN(row, row_read_next(stmt, kSampleFields));
  if (!row) return AppError("no row");
  return std::move(*row);
}

// Gives a string either way, so assertions and the case table can compare error text directly; it
// is empty on success.
std::string error_of(const Result<Sample>& r) { return r.ok() ? "" : r.error().to_string(); }

// The two-column entry contributes its text as written, so it splices into the list like any other
// pair of columns. row_select appends the given tail after one space.
TEST(RowFields, ColumnListFollowsTheTableIncludingHandWrittenRows) {
  EXPECT_EQ(row_columns(kSampleFields),
            "name, count, flag, small, big, note, at, colour, tint, label, span_from, span_to");
  EXPECT_EQ(row_select(kSampleFields, "FROM t WHERE x=?1"),
            "SELECT name, count, flag, small, big, note, at, colour, tint, label, span_from, span_to FROM t WHERE "
            "x=?1");
}

TEST(RowFields, DecodesEachKindIntoItsMember) {
  MemoryDb mem;
  auto sample = read_sample(mem.db, {});
  ASSERT_TRUE(sample.ok()) << error_of(sample);
  EXPECT_EQ(sample->name, "n");
  EXPECT_EQ(sample->count, -3);
  EXPECT_TRUE(sample->flag);
  EXPECT_EQ(sample->small, 4294967295u);
  EXPECT_EQ(sample->big, 9223372036854775807u);
  EXPECT_EQ(sample->note, std::nullopt);  // NULL empties a member that starts with a value
  EXPECT_EQ(sample->at, 7);
  EXPECT_EQ(sample->colour, Colour::Green);
  EXPECT_EQ(sample->tint, std::nullopt);
  EXPECT_EQ(sample->inner.label, "l");
  EXPECT_EQ(sample->span.from, 1);
  EXPECT_EQ(sample->span.to, 2);

  // A second read with values in the optional columns and flag 0, to show the members fill and
  // flag reads false.
  auto filled = read_sample(mem.db, {{"note", "'x'"}, {"tint", "'red'"}, {"flag", "0"}});
  ASSERT_TRUE(filled.ok()) << error_of(filled);
  EXPECT_EQ(filled->note, "x");
  EXPECT_EQ(filled->tint, Colour::Red);
  EXPECT_FALSE(filled->flag);
}

TEST(RowFields, AFailingColumnGivesItsOwnMessage) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> overrides;
    std::string error;
  };
  // Every other column keeps its valid default in each case, so only the overridden column can
  // fail. The index in each message follows the kSampleFields order.
  const Case cases[] = {
      // The statement's type errors name the column at its place in the list.
      {{{"name", "5"}}, "Invalid column type Integer at index: 0, name: name"},
      {{{"name", "NULL"}}, "Invalid column type Null at index: 0, name: name"},
      {{{"at", "'soon'"}}, "Invalid column type Text at index: 6, name: at"},
      {{{"flag", "1.5"}}, "Invalid column type Real at index: 2, name: flag"},
      {{{"small", "4294967296"}}, "out of range integral type conversion attempted"},
      {{{"small", "-1"}}, "out of range integral type conversion attempted"},
      {{{"big", "-1"}}, "out of range integral type conversion attempted"},
      // A codec's error stands as it is; a value of the wrong class is the
      // type error, whether the member is optional or not.
      {{{"colour", "'blue'"}}, "stored colour blue is unknown"},
      {{{"tint", "'Red'"}}, "stored tint Red is unknown"},
      {{{"colour", "NULL"}}, "Invalid column type Null at index: 7, name: colour"},
      {{{"tint", "3"}}, "Invalid column type Integer at index: 8, name: tint"},
      // A nested member and a hand-written row over two columns.
      {{{"label", "x'00'"}}, "Invalid column type Blob at index: 9, name: label"},
      {{{"span_to", "'x'"}}, "Invalid column type Text at index: 11, name: span_to"},
      {{{"span_to", "0"}}, "span ends before it starts"},
      // The first failing column in table order wins.
      {{{"count", "'x'"}, {"colour", "'blue'"}}, "Invalid column type Text at index: 1, name: count"},
  };
  MemoryDb mem;
  for (const Case& c : cases) {
    // The first override's column name labels a failing case.
    EXPECT_EQ(error_of(read_sample(mem.db, c.overrides)), c.error) << c.overrides.front().first;
  }
}

// Fields are read by position, so the unnamed "SELECT 1, 2" works. In the failing union, the
// column names come from the aliases on its first SELECT, which is why the error names b.
TEST(RowFields, ReadsEveryRowOrNone) {
  MemoryDb mem;
  constexpr RowField<Span> kSpanFields[] = {
      row_field<&Span::from>("a"),
      row_field<&Span::to>("b"),
  };
  auto stmt = Statement::prepare(mem.db, "SELECT 1, 2 UNION ALL SELECT 3, 4");
  ASSERT_TRUE(stmt.ok());
  auto all = row_read_all(*stmt, kSpanFields);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].from, 3);
  EXPECT_EQ((*all)[1].to, 4);

  // A row that does not read fails the whole list.
  auto bad = Statement::prepare(mem.db, "SELECT 1 AS a, 2 AS b UNION ALL SELECT 3, 'x'");
  ASSERT_TRUE(bad.ok());
  auto failed = row_read_all(*bad, kSpanFields);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Invalid column type Text at index: 1, name: b");

  auto none = Statement::prepare(mem.db, "SELECT 1, 2 WHERE 0");
  ASSERT_TRUE(none.ok());
  auto next = row_read_next(*none, kSpanFields);
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->has_value());
}

// Encoder used when binding: anything other than Red is written as "green".
std::string_view colour_text(Colour c) { return c == Colour::Red ? "red" : "green"; }

// Bind-side encoder that fails on an empty note. The update then stops before running, so the row
// is left unchanged.
Result<std::string> note_text(const std::string& note) {
  if (note.empty()) return AppError("an empty note is not stored");
  return note;
}

// Read-side codec that accepts any stored text.
Result<std::string> stored_note(std::string_view text) { return std::string(text); }

// A record written back whole: found by its key, its creation time never
// rewritten.
struct Stored {
  std::string id;
  std::string name;
  uint64_t big = 0;
  std::optional<int64_t> at;
  Colour colour = Colour::Red;
  std::optional<std::string> note;
  Span span;
  // Marked Fixed below, so it is read but never appears in the UPDATE.
  int64_t made = 0;
};

// Unlike read_span, it has no order check, so any pair of integers reads.
Status read_stored_span(const Statement& row, int index, Stored& out) {
  QH_TRY_ASSIGN(from, row.read_int64(index));
  QH_TRY_ASSIGN(to, row.read_int64(index + 1));
  out.span = Span{from, to};
  return ok_status();
}

// Binds from at param and to at param + 1, stopping at the first failed bind.
Status bind_stored_span(Statement& stmt, int param, const Stored& in) {
  QH_TRY_STATUS(stmt.bind_int64(param, in.span.from));
  return stmt.bind_int64(param + 1, in.span.to);
}

// The Key column moves to the WHERE clause and takes the parameter after all SET columns (id=?8),
// while Fixed made appears in neither. The two-column entry takes two SET parameters, ?6 and ?7.
constexpr RowField<Stored> kStoredFields[] = {
    row_field<&Stored::id>("id", RowRole::Key),
    row_field<&Stored::name>("name"),
    row_field<&Stored::big>("big"),
    row_field<&Stored::at>("at"),
    row_field<RowWord<colour_word, kUnknownTint, colour_text>, &Stored::colour>("colour"),
    row_field<RowText<stored_note, note_text>, &Stored::note>("note"),
    RowField<Stored>{"span_from, span_to", 2, &read_stored_span, &bind_stored_span},
    row_field<&Stored::made>("made", RowRole::Fixed),
};

class RowWrite : public ::testing::Test {
 protected:
  // Two rows, so a test can check that an update keyed on 'a' leaves 'b' as it was.
  void SetUp() override {
    ASSERT_EQ(sqlite3_exec(mem_.db,
                           "CREATE TABLE stored (id TEXT, name TEXT, big INTEGER, at INTEGER, colour TEXT, note TEXT, "
                           "span_from INTEGER, span_to INTEGER, made INTEGER); INSERT INTO stored VALUES ('a', "
                           "'old', 1, 5, 'red', NULL, 0, 0, 100), ('b', 'other', 2, NULL, 'green', 'n', 0, 0, 200)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }

  // A failed bind returns before run(), so nothing is written.
  Status update(const Stored& record) {
    QH_TRY_ASSIGN(stmt, Statement::prepare(mem_.db, row_update(kStoredFields, "stored")));
    QH_TRY_STATUS(row_bind_update(stmt, record, kStoredFields));
    return stmt.run();
  }

  // The optional is empty when no row has the given id.
  Result<std::optional<Stored>> load(std::string_view id) {
    QH_TRY_ASSIGN(stmt, Statement::prepare(mem_.db, row_select(kStoredFields, "FROM stored WHERE id=?1")));
    QH_TRY_STATUS(stmt.bind(id));
    return row_read_next(stmt, kStoredFields);
  }

  MemoryDb mem_;
};

TEST_F(RowWrite, UpdateSetsTheDataColumnsOfTheKeyedRow) {
  EXPECT_EQ(row_update(kStoredFields, "stored"),
            "UPDATE stored SET name=?1, big=?2, at=?3, colour=?4, note=?5, span_from=?6, span_to=?7 WHERE id=?8");
  // made is 999 here, so a stored 100 afterwards shows the Fixed column was not written.
  Stored record{"a", "new", 9223372036854775807u, std::nullopt, Colour::Green, "kept", {3, 4}, 999};
  ASSERT_TRUE(update(record).ok());
  auto a = load("a");
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->name, "new");
  EXPECT_EQ((*a)->big, 9223372036854775807u);
  EXPECT_EQ((*a)->at, std::nullopt);
  EXPECT_EQ((*a)->colour, Colour::Green);
  EXPECT_EQ((*a)->note, "kept");
  EXPECT_EQ((*a)->span.from, 3);
  EXPECT_EQ((*a)->span.to, 4);
  EXPECT_EQ((*a)->made, 100);  // fixed when the row was made
  auto b = load("b");
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_EQ((*b)->name, "other");
}

TEST_F(RowWrite, AValueThatCannotBeStoredFailsTheBind) {
  // 2^63 is one past the int64 maximum, so binding this uint64 fails.
  Stored too_big{"a", "new", 9223372036854775808u, 1, Colour::Red, std::nullopt, {}, 0};
  Status big = update(too_big);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().to_string(), "value does not fit in SQLite");
  Stored empty_note{"a", "new", 1, 1, Colour::Red, std::string(), {}, 0};
  Status note = update(empty_note);
  ASSERT_FALSE(note.ok());
  EXPECT_EQ(note.error().to_string(), "an empty note is not stored");
  // Neither reached the row.
  auto a = load("a");
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->name, "old");
}

}  // namespace
}  // namespace qh
