/*
 * Tests a table-driven record codec. A constexpr JsonField array binds each member to a key, an
 * optional codec and a presence rule. json_write_record walks that table to stream the record
 * through JsonWriter. json_read_record_at reads a strict-parsed value back from a path, and
 * json_error_locate turns the path inside an error into a line and column of the source text.
 * Nested records go through a codec type with static write and read, or through JsonRecord.
 * json_record_value builds an nlohmann value from the same table.
 */
#include "json/record_fields.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/locate.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {
namespace {

// JsonWord pairs this enum with kColorNames: Green is written "green", and a name outside the list
// is refused with both names listed.
enum class Color : unsigned char { Red, Green };
constexpr std::array<std::string_view, 2> kColorNames = {"red", "green"};

// One member per row kind: required string and integer, plain optional, omit-empty optional, enum
// word, defaulted list and defaulted bool. flag starts true so a read that keeps the starting
// value is told apart from a written false.
struct Sample {
  std::string name;
  int64_t count = 0;
  std::optional<std::string> note;
  std::optional<int64_t> hidden;
  Color color = Color::Red;
  std::vector<std::string> tags;
  bool flag = true;
  bool operator==(const Sample&) const = default;
};

// Table order is the written order under Declared, and it is also the order rows are checked on
// read. So when several rows are wrong, the first one in this table names the error.
constexpr JsonField<Sample> kSampleFields[] = {
    json_field<&Sample::name>("name"),
    json_field<&Sample::count>("count"),
    json_field<&Sample::note>("note"),
    json_field<&Sample::hidden>("hidden", JsonPresence::OmitEmpty),
    json_field<&Sample::color, JsonWord<Color, kColorNames>>("color"),
    json_field<&Sample::tags>("tags", JsonPresence::Defaulted),
    json_field<&Sample::flag>("flag", JsonPresence::Defaulted),
};

// finish consumes the writer; a failure marks the test and gives an empty string, so the caller's
// comparison fails rather than reading an error as text.
std::string write_sample(const Sample& s, JsonObjectOrder order = JsonObjectOrder::Declared) {
  JsonWriter w;
  json_write_record(w, s, kSampleFields, order);
  auto text = std::move(w).finish();
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// Reads from the root path ({}) and names the type "struct Sample" for a non-object. Only a read
// error goes through json_error_locate; a parse error from json_parse_strict already carries its
// position.
Result<Sample> read_sample(std::string_view text, JsonUnknownKeys unknown = JsonUnknownKeys::Refuse) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  auto read = json_read_record_at(value, {}, "struct Sample", kSampleFields, unknown);
  if (!read.ok()) return json_error_locate(std::move(read).error(), text);
  return read;
}

TEST(RecordFields, WritesRowsInTableOrderLeavingOutOnlyOmittedEmpties) {
  // note is a plain optional and is written as null; hidden is OmitEmpty and is left out entirely.
  Sample s{"a", 3, std::nullopt, std::nullopt, Color::Green, {"x"}, false};
  EXPECT_EQ(write_sample(s), R"({"name":"a","count":3,"note":null,"color":"green","tags":["x"],"flag":false})");
  s.hidden = 9;
  s.note = "n";
  EXPECT_EQ(write_sample(s),
            R"({"name":"a","count":3,"note":"n","hidden":9,"color":"green","tags":["x"],"flag":false})");
  // Sorted is byte order of the keys, independent of the table: color, count, flag, hidden, name,
  // note, tags.
  EXPECT_EQ(write_sample(s, JsonObjectOrder::Sorted),
            R"({"color":"green","count":3,"flag":false,"hidden":9,"name":"a","note":"n","tags":["x"]})");
}

TEST(RecordFields, RoundTripsEveryRowKind) {
  // Quotes inside name exercise escaping on the way out and back, and -4 checks a negative
  // integer.
  const Sample filled{"name \"q\"", -4, "note", 12, Color::Green, {"a", "b"}, false};
  // Every member at its starting value, so defaulted and omitted rows must read back to exactly
  // these.
  const Sample empty{"", 0, std::nullopt, std::nullopt, Color::Red, {}, true};
  for (const Sample& s : {filled, empty}) {
    auto back = read_sample(write_sample(s));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, s);
  }
}

TEST(RecordFields, AbsentAndNullReadPerPresence) {
  // Optional rows give nothing for absent and null alike; defaulted rows keep
  // the record's starting value.
  for (const char* text :
       {R"({"name":"a","count":1,"color":"red"})",
        R"({"name":"a","count":1,"note":null,"hidden":null,"color":"red","tags":null,"flag":null})"}) {
    // The second text gives null for tags and flag too, which the Defaulted rows accept as if
    // absent.
    auto s = read_sample(text);
    ASSERT_TRUE(s.ok()) << text << ": " << s.error().to_string();
    EXPECT_EQ(s->note, std::nullopt);
    EXPECT_EQ(s->hidden, std::nullopt);
    EXPECT_TRUE(s->tags.empty());
    EXPECT_TRUE(s->flag);
  }
}

// Each position is the last character of the offending value, e.g. "count":"1" ends with its
// closing quote at column 23. A missing field points at the object's closing brace, column 25 for
// the first case. An unknown field points at the closing quote of its key, column 43 for "extra".
TEST(RecordFields, RefusesWithTheReaderMessages) {
  struct RecordFieldsCase {
    const char* text;
    const char* error;
  };
  const RecordFieldsCase cases[] = {
      {R"({"count":1,"color":"red"})", "missing field `name` at line 1 column 25"},
      {R"({"name":null,"count":1,"color":"red"})",
       "invalid type: null, expected a string for field `name` at line 1 column 12"},
      {R"({"name":"a","count":"1","color":"red"})",
       "invalid type: string \"1\", expected i64 for field `count` at line 1 column 23"},
      {R"({"name":"a","count":1,"note":5,"color":"red"})",
       "invalid type: integer `5`, expected a string for field `note` at line 1 column 30"},
      {R"({"name":"a","count":1,"color":"blue"})",
       "unknown variant `blue`, expected `red` or `green` at line 1 column 36"},
      {R"({"name":"a","count":1,"color":3})", "invalid type: integer `3`, expected a string at line 1 column 31"},
      {R"({"name":"a","count":1,"color":"red","tags":"x"})",
       "invalid type: string \"x\", expected a sequence for field `tags` at line 1 column 46"},
      // The first row that fails decides, in table order, not text order.
      {R"({"count":"x","color":"red"})", "missing field `name` at line 1 column 27"},
      {R"({"name":"a","count":1,"color":"red","extra":1})",
       "unknown field `extra`, expected one of `name`, `count`, `note`, `hidden`, `color`, `tags`, `flag` at line 1 "
       "column 43"},
      {R"([1])", "invalid type: sequence, expected struct Sample at line 1 column 3"},
  };
  // Compared whole, so both the wording and the appended location must match.
  for (const RecordFieldsCase& c : cases) {
    auto s = read_sample(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().to_string(), c.error) << c.text;
  }
}

TEST(RecordFields, IgnoresUnknownKeysWhenTheRecordDoes) {
  // "extra" sits between known keys and holds an array; Ignore skips it without looking inside.
  auto s = read_sample(R"({"name":"a","extra":[1],"count":1,"color":"red"})", JsonUnknownKeys::Ignore);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->name, "a");
}

// A nested list of records: each element's errors carry its own place.
struct Inner {
  int64_t n = 0;
  bool operator==(const Inner&) const = default;
};
constexpr JsonField<Inner> kInnerFields[] = {json_field<&Inner::n>("n")};
// read passes its path into json_read_record_at, so an error inside a list element is placed at
// that element rather than at the document root.
struct InnerJson {
  static void write(JsonWriter& w, const Inner& i) { json_write_record(w, i, kInnerFields); }
  static Result<Inner> read(const nlohmann::json& v, const JsonPath& path) {
    return json_read_record_at(v, path, "struct Inner", kInnerFields, JsonUnknownKeys::Refuse);
  }
};
// items uses JsonList over InnerJson for each element; extra is OmitEmpty, so an absent Inner
// writes no key.
struct Outer {
  std::vector<Inner> items;
  std::optional<Inner> extra;
  bool operator==(const Outer&) const = default;
};
constexpr JsonField<Outer> kOuterFields[] = {
    json_field<&Outer::items, JsonList<Inner, InnerJson>>("items"),
    json_field<&Outer::extra, InnerJson>("extra", JsonPresence::OmitEmpty),
};

Result<Outer> read_outer(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  auto read = json_read_record_at(value, {}, "struct Outer", kOuterFields, JsonUnknownKeys::Refuse);
  if (!read.ok()) return json_error_locate(std::move(read).error(), text);
  return read;
}

TEST(RecordFields, NestedRecordsRoundTripAndPlaceTheirErrors) {
  // Two list elements plus an extra, so both the list and the optional codec paths are written and
  // read.
  const Outer o{{{1}, {2}}, Inner{3}};
  JsonWriter w;
  json_write_record(w, o, kOuterFields);
  auto text = std::move(w).finish();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"items":[{"n":1},{"n":2}],"extra":{"n":3}})");
  auto back = read_outer(*text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, o);

  // The path items, element 1, member n leads to the closing quote of "x", column 26.
  auto bad = read_outer(R"({"items":[{"n":1},{"n":"x"}]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "invalid type: string \"x\", expected i64 for field `n` at line 1 column 26");
  // An object where a sequence is expected; column 11 is the closing brace of that object.
  auto not_list = read_outer(R"({"items":{}})");
  ASSERT_FALSE(not_list.ok());
  EXPECT_EQ(not_list.error().to_string(),
            "invalid type: map, expected a sequence for field `items` at line 1 column 11");
}

// A nested record through its table's own codec: placed where it stands in
// its document, or with places counted from the record itself.
using InnerRecord = JsonRecord<kInnerFields, "struct Inner", JsonUnknownKeys::Refuse>;
using InnerUnplaced = JsonRecord<kInnerFields, "struct Inner", JsonUnknownKeys::Refuse, JsonPlacement::Unplaced>;

// JsonList with JsonRecord writes each element through kInnerFields with no separate codec type.
TEST(RecordFields, RecordCodecWritesTheTableAndReadsWithItsName) {
  JsonWriter w;
  JsonList<Inner, InnerRecord>::write(w, {Inner{1}, Inner{-2}});
  auto text = std::move(w).finish();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"([{"n":1},{"n":-2}])");

  // Each text holds the record as member `r`.
  struct RecordCodecCase {
    const char* text;
    const char* placed;    // located in the text
    const char* unplaced;  // its places are not the document's, so not located
  };
  // An empty expectation means the read succeeds, and then n must be 4.
  const RecordCodecCase cases[] = {
      {R"({"r":{"n":4}})", "", ""},
      {R"({"r":{"n":4,"m":1}})", "unknown field `m`, expected `n` at line 1 column 15",
       "unknown field `m`, expected `n`"},
      {R"({"r":{"n":"x"}})", "invalid type: string \"x\", expected i64 for field `n` at line 1 column 13",
       "invalid type: string \"x\", expected i64 for field `n`"},
      {R"({"r":[4]})", "invalid type: sequence, expected struct Inner at line 1 column 8",
       "invalid type: sequence, expected struct Inner"},
  };
  for (const RecordCodecCase& c : cases) {
    auto value = json_parse_strict(c.text);
    ASSERT_TRUE(value.ok()) << c.text;
    // The path of member r under the root, matching where the record sits in each text.
    const JsonPath at = json_path_child({}, "r");
    auto placed = InnerRecord::read((*value)["r"], at);
    // Unplaced keeps no path in its errors, so json_error_locate leaves the message without a line
    // and column.
    auto unplaced = InnerUnplaced::read((*value)["r"], at);
    // For the unknown-field case, column 15 is the closing quote of key m in {"r":{"n":4,"m":1}}.
    EXPECT_EQ(placed.ok() ? std::string() : json_error_locate(placed.error(), c.text).to_string(), c.placed) << c.text;
    EXPECT_EQ(unplaced.ok() ? std::string() : json_error_locate(unplaced.error(), c.text).to_string(), c.unplaced)
        << c.text;
    if (placed.ok()) {
      EXPECT_EQ(placed->n, 4);
    }
    if (unplaced.ok()) {
      EXPECT_EQ(unplaced->n, 4);
    }
  }
  // The reader of a record read on its own gives the object reader's error.
  auto value = json_parse_strict("7");
  ASSERT_TRUE(value.ok());
  auto whole = json_read_record(*value, "struct Inner", kInnerFields, JsonUnknownKeys::Ignore);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().to_string(), "invalid type: integer `7`, expected struct Inner");
}

// json_record_value writes through the same table as the writer but yields an nlohmann value.
TEST(RecordFields, RecordValueHoldsTheWrittenMembers) {
  const Sample s{"a", 3, std::nullopt, std::nullopt, Color::Green, {"x"}, false};
  auto value = json_record_value(s, kSampleFields);
  ASSERT_TRUE(value.ok()) << value.error().to_string();
  // Its keys in ascending order, the omitted member absent, the empty one null.
  EXPECT_EQ(value->dump(), R"({"color":"green","count":3,"flag":false,"name":"a","note":null,"tags":["x"]})");
  // Dumping the value equals reparsing the Sorted writer output, so both routes produce the same
  // members.
  EXPECT_EQ(value->dump(), nlohmann::json::parse(write_sample(s, JsonObjectOrder::Sorted)).dump());
}

// An infinite double makes json_record_value fail, as the writer refuses it; a finite one
// succeeds.
TEST(RecordFields, RecordValueFailsWhereTheWriterDoes) {
  struct Measured {
    double ratio = 0;
  };
  static constexpr JsonField<Measured> kMeasuredFields[] = {json_field<&Measured::ratio>("ratio")};
  auto value = json_record_value(Measured{std::numeric_limits<double>::infinity()}, kMeasuredFields);
  EXPECT_FALSE(value.ok());
  auto finite = json_record_value(Measured{0.5}, kMeasuredFields);
  ASSERT_TRUE(finite.ok());
  EXPECT_EQ(finite->dump(), R"({"ratio":0.5})");
}

}  // namespace
}  // namespace qh
