/*
 * Tests Statement's bind overloads. Each value is bound to ?1 of "SELECT typeof(?1), quote(?1)",
 * so a case checks both the storage class SQLite recorded and the literal form of the value.
 * Further tests bind several values at once, checking that they fill ?1, ?2, ... in order and that
 * the count must match the statement's parameters.
 */
#include "store/statement.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "support/sql_text.h"

namespace qh {
namespace {

using test::MemoryDb;

// Each value as SQLite stores it: its type and its SQL literal.
struct BindCase {
  const char* name;
  // May capture locals by reference; those outlive the loop that calls it.
  std::function<Status(Statement&)> bind;
  const char* type;
  const char* literal;
};

TEST(StatementBind, BindsEachTypeAsItsStorageClass) {
  // Has an apostrophe so the expected quoted literal shows it doubled.
  const std::string text = "it's";
  const std::optional<std::string> no_text;
  const std::optional<int64_t> some_int = 7;
  const BindCase cases[] = {
      {"int", [](Statement& s) { return s.bind(-5); }, "integer", "-5"},
      {"int64 max", [](Statement& s) { return s.bind(std::numeric_limits<int64_t>::max()); }, "integer",
       "9223372036854775807"},
      {"uint32", [](Statement& s) { return s.bind(uint32_t{4000000000u}); }, "integer", "4000000000"},
      {"bool", [](Statement& s) { return s.bind(true); }, "integer", "1"},
      {"double", [](Statement& s) { return s.bind(1.5); }, "real", "1.5"},
      {"string", [&](Statement& s) { return s.bind(text); }, "text", "'it''s'"},
      // A view's length counts, not a terminating NUL.
      {"string_view", [](Statement& s) { return s.bind(std::string_view("abc").substr(0, 2)); }, "text", "'ab'"},
      {"literal", [](Statement& s) { return s.bind("x"); }, "text", "'x'"},
      {"empty optional", [&](Statement& s) { return s.bind(no_text); }, "null", "NULL"},
      {"optional int", [&](Statement& s) { return s.bind(some_int); }, "integer", "7"},
      {"blob", [](Statement& s) { return s.bind(SqlBlob{std::string("\x01\xff", 2)}); }, "blob", "X'01FF'"},
      {"blob view", [](Statement& s) { return s.bind(SqlBlobView{"ab"}); }, "blob", "X'6162'"},
      {"SqlValue real", [](Statement& s) { return s.bind(SqlValue(2.25)); }, "real", "2.25"},
      {"SqlValue null", [](Statement& s) { return s.bind(SqlValue()); }, "null", "NULL"},
      {"nullptr", [](Statement& s) { return s.bind(nullptr); }, "null", "NULL"},
  };
  MemoryDb m;
  for (const BindCase& c : cases) {
    // A fresh statement for each case, so no earlier binding carries over.
    auto stmt = Statement::prepare(m.db, "SELECT typeof(?1), quote(?1)");
    ASSERT_TRUE(stmt.ok());
    auto bound = c.bind(*stmt);
    ASSERT_TRUE(bound.ok()) << c.name << ": " << bound.error().to_string();
    auto row = stmt->step();
    ASSERT_TRUE(row.ok() && *row) << c.name;
    EXPECT_EQ(stmt->column_text(0), c.type) << c.name;
    EXPECT_EQ(stmt->column_text(1), c.literal) << c.name;
  }
}

TEST(StatementBind, BindsInParameterOrderAndReusesNumberedParameters) {
  MemoryDb m;
  auto stmt = Statement::prepare(m.db, "SELECT ?1, ?2, ?3, ?1 + ?3");
  ASSERT_TRUE(stmt.ok());
  // The three values fill ?1 to ?3 in order, and the last column reuses ?1 and ?3: 1 + 3 = 4.
  ASSERT_TRUE(stmt->bind(1, "two", 3).ok());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_int64(0), 1);
  EXPECT_EQ(stmt->column_text(1), "two");
  EXPECT_EQ(stmt->column_int64(2), 3);
  EXPECT_EQ(stmt->column_int64(3), 4);
}

TEST(StatementBind, RefusesTheWrongNumberOfValues) {
  MemoryDb m;
  auto stmt = Statement::prepare(m.db, "SELECT ?1, ?2");
  ASSERT_TRUE(stmt.ok());
  // The count is checked against the statement's two parameters, and too few values fail just as
  // too many do.
  auto few = stmt->bind(1);
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error().to_string(), "Statement takes 2 parameters, 1 given");
  auto many = stmt->bind(1, 2, 3);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().to_string(), "Statement takes 2 parameters, 3 given");
  auto none = Statement::prepare(m.db, "SELECT 1");
  ASSERT_TRUE(none.ok());
  // A statement without parameters accepts an empty bind.
  EXPECT_TRUE(none->bind().ok());
}

}  // namespace
}  // namespace qh
