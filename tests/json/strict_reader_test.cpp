/*
 * Tests json_parse_strict, json_lines_for_each and ObjectReader. The parser builds an nlohmann
 * value but refuses integers beyond 64 bits, duplicate keys, trailing text, invalid UTF-8, raw NUL
 * bytes and deep nesting. Each refusal gives a reason and a line and column. JsonParseOptions
 * changes the depth limit, the first line number and duplicate handling. ObjectReader pulls typed
 * members out of an object and records the keys asked for, so finish can report members nobody
 * read.
 */
#include "json/strict_reader.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace qh {
namespace {

using nlohmann::json;

// Returns the error text; if the text was wrongly accepted it marks the test failed and returns an
// empty string so later find calls miss.
std::string parse_error(std::string_view text, const JsonParseOptions& options = {}) {
  auto r = json_parse_strict(text, options);
  EXPECT_FALSE(r.ok()) << "accepted: " << text;
  return r.ok() ? "" : r.error().to_string();
}

TEST(JsonStrictReader, IntegersStayExactAtTheSixtyFourBitEdges) {
  // The largest u64 stays an unsigned integer instead of turning into a float.
  auto max_u = json_parse_strict("18446744073709551615");
  ASSERT_TRUE(max_u.ok());
  ASSERT_TRUE(max_u->is_number_unsigned());
  EXPECT_EQ(max_u->get<uint64_t>(), std::numeric_limits<uint64_t>::max());

  // Surrounding white space is allowed, and the most negative i64 stays a signed integer.
  auto min_i = json_parse_strict(" -9223372036854775808 ");
  ASSERT_TRUE(min_i.ok());
  ASSERT_TRUE(min_i->is_number_integer() && !min_i->is_number_unsigned());
  EXPECT_EQ(min_i->get<int64_t>(), std::numeric_limits<int64_t>::min());

  // The value is 2^53 + 1, the first integer a double cannot hold; it must come back exact.
  auto nested = json_parse_strict(R"({"a":[9007199254740993]})");
  ASSERT_TRUE(nested.ok());
  // One above 2^53: a double would have rounded it.
  EXPECT_EQ((*nested)["a"][0].get<uint64_t>(), 9007199254740993u);

  // A fraction or an exponent makes a float, even when the value is whole.
  for (const char* text : {"1.0", "1e2", "-0.0", "1E+2"}) {
    auto r = json_parse_strict(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_TRUE(r->is_number_float()) << text;
  }
}

TEST(JsonStrictReader, RefusesWithAReasonAndAPosition) {
  // want is a substring of the error, and some cases check only the position. Columns point at the
  // last character read: the 20-digit number fails at column 20, and the second "a" key in
  // {"a":1,"a":2} ends at column 10.
  const std::pair<std::string, std::string> cases[] = {
      // Integers beyond 64 bits are refused, not rounded into floats.
      {"18446744073709551616", "number out of range at line 1 column 20"},
      {"[-9223372036854775809]", "number out of range at line 1 column 21"},
      {"[1e400]", "number out of range at line 1 column 6"},
      // A key given twice, at any depth.
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {"{\"x\": {\"y\": [\n  {\"c\": 1,\n   \"c\": 2}]}}", "duplicate field `c` at line 3 column 6"},
      // Nothing but white space after the value.
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters"},
      {"\"a\"\n,", "trailing characters at line 2 column 1"},
      // Not JSON.
      {"", "line 1 column 0"},
      {"  \n ", "line 2 column 1"},
      {"[1,]", "line 1 column 4"},
      {"{'a':1}", "line 1 column 2"},
      {"NaN", "line 1 column 1"},
      {"[1] // comment", "trailing characters"},
      {"{\"a\" 1}", "line 1 column 6"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      // Strings must be valid text.
      {"\"a\xff\"", "line 1 column 3"},
      {"\"\xc0\x80\"", "line 1 column 2"},
      {R"("\ud800")", "line 1"},
      {"\"tab\there\"", "line 1 column 5"},
  };
  // Every error, including ones about bad bytes in the input, must itself be valid UTF-8.
  for (const auto& [text, want] : cases) {
    const std::string err = parse_error(text);
    EXPECT_NE(err.find(want), std::string::npos) << "input: " << text << "\nerror: " << err;
    // The message itself is always printable text.
    EXPECT_TRUE(is_valid_utf8(err)) << err;
  }
}

// The parser's own lexer ends the text at a NUL byte, so `{"a":1}` followed by
// NUL and anything at all once read as the object alone.
TEST(JsonStrictReader, RefusesANulByteWhereverItStands) {
  // Leading and trailing spaces make the first and last insert positions land on white space
  // rather than on a bracket.
  const std::string valid = R"( {"a":[1,"x",{"b":null}]} )";
  // at runs up to and including valid.size(), so a NUL appended at the very end is tested too.
  for (size_t at = 0; at <= valid.size(); ++at) {
    // After the NUL comes nothing, text, or a second NUL; the first NUL is reported each time.
    for (const std::string& after : {std::string(), std::string("junk"), std::string(1, '\0')}) {
      std::string text = valid;
      text.insert(at, std::string(1, '\0') + after);
      const std::string err = parse_error(text);
      // Columns start at 1, so a NUL inserted before byte index at is reported at column at + 1.
      EXPECT_NE(err.find("NUL byte at line 1 column " + std::to_string(at + 1)), std::string::npos)
          << "NUL at " << at << ": " << err;
    }
  }
  // On a later line, and alone.
  EXPECT_NE(parse_error(std::string("{\"a\":\n1}\n\0", 10)).find("NUL byte at line 3 column 1"), std::string::npos);
  EXPECT_NE(parse_error(std::string(1, '\0')).find("NUL byte at line 1 column 1"), std::string::npos);
  // Escaped, it is a character like any other.
  auto escaped = json_parse_strict(R"({"a":"x\u0000y"})");
  ASSERT_TRUE(escaped.ok()) << escaped.error().to_string();
  EXPECT_EQ((*escaped)["a"].get<std::string>(), std::string("x\0y", 3));
}

TEST(JsonStrictReader, NestingIsLimitedSoHostileInputCannotExhaustTheStack) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 levels pass under the default limit; at 128 the refusal points at the 128th opening
  // bracket.
  EXPECT_TRUE(json_parse_strict(nested(127)).ok());
  EXPECT_NE(parse_error(nested(128)).find("recursion limit exceeded at line 1 column 128"), std::string::npos);
  // Far deeper than any stack, and unterminated.
  EXPECT_NE(parse_error(std::string(1'000'000, '[')).find("recursion limit exceeded"), std::string::npos);
  std::string objects;
  // Two hundred nested objects, never closed, hit the same limit through object nesting.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_NE(parse_error(objects).find("recursion limit exceeded"), std::string::npos);

  JsonParseOptions shallow;
  // With max_depth 2, [{}] passes at depth 2, while [{"a":[]}] reaches depth 3 and is refused.
  shallow.max_depth = 2;
  EXPECT_TRUE(json_parse_strict("[{}]", shallow).ok());
  EXPECT_FALSE(json_parse_strict("[{\"a\":[]}]", shallow).ok());
}

TEST(JsonStrictReader, PositionsCountFromTheFirstLineGiven) {
  JsonParseOptions options;
  options.first_line = 7;
  auto r = json_parse_strict("{\"a\":\n  x}", options);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("at line 8 column 3"), std::string::npos) << r.error().to_string();
}

TEST(JsonStrictReader, LastDuplicateWinsOnlyWhenAsked) {
  JsonParseOptions lenient;
  lenient.last_duplicate_wins = true;
  // The later "a" replaces the earlier object entirely, and the other member is kept.
  auto r = json_parse_strict(R"({"a":{"x":1},"b":2,"a":"later"})", lenient);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, json({{"a", "later"}, {"b", 2}}));
}

TEST(JsonStrictReader, BuildsTheWholeValue) {
  auto r = json_parse_strict("{\"s\":\"caf\\u00e9 \\ud83d\\ude00\",\"n\":null,\"b\":[true,false,-1,0.5],\"o\":{}}");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, json({{"s", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
                      {"n", nullptr},
                      {"b", json::array({true, false, -1, 0.5})},
                      {"o", json::object()}}));
}

TEST(JsonLines, EachLineParsesOnItsOwnAndErrorsStayOnTheirLine) {
  // Seven lines: a blank line and a line holding only white space and a carriage return are
  // skipped. A CRLF ending is accepted, and the last line has no line feed.
  const std::string text =
      "{\"n\":1}\n"
      "\n"
      "{\"n\":2,\"n\":3}\n"
      "  \t\r\n"
      "{\"n\":4}\r\n"
      "not json\n"
      "[5]";  // no final line feed
  std::vector<std::pair<size_t, std::string>> seen;
  // The callback gets the 1-based line number in the whole text, and a parse error that reports
  // its position in that same numbering.
  json_lines_for_each(text, [&](size_t line, Result<json>&& v) {
    seen.emplace_back(line, v.ok() ? v->dump() : "error: " + v.error().to_string());
  });
  // Five calls for seven lines, because the two empty lines produce none.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], std::make_pair(size_t{1}, std::string(R"({"n":1})")));
  EXPECT_EQ(seen[1].first, 3u);
  EXPECT_NE(seen[1].second.find("error: duplicate field `n` at line 3 column"), std::string::npos) << seen[1].second;
  EXPECT_EQ(seen[2], std::make_pair(size_t{5}, std::string(R"({"n":4})")));
  EXPECT_EQ(seen[3].first, 6u);
  EXPECT_NE(seen[3].second.find("at line 6 column"), std::string::npos) << seen[3].second;
  EXPECT_EQ(seen[4], std::make_pair(size_t{7}, std::string("[5]")));
}

TEST(JsonLines, ALineHoldingANulByteIsAnErrorOnItsOwnLine) {
  const std::string text = std::string("{\"n\":1}\n{\"n\":2}\0junk\n{\"n\":3}\n", 29);
  std::vector<std::pair<size_t, std::string>> seen;
  json_lines_for_each(text, [&](size_t line, Result<json>&& v) {
    seen.emplace_back(line, v.ok() ? v->dump() : "error: " + v.error().to_string());
  });
  ASSERT_EQ(seen.size(), 3u);
  // The lines before and after the bad one still parse, so one NUL does not end the scan.
  EXPECT_EQ(seen[0].second, R"({"n":1})");
  EXPECT_EQ(seen[1].second, "error: NUL byte at line 2 column 8");
  EXPECT_EQ(seen[2].second, R"({"n":3})");
}

// --- ObjectReader -----------------------------------------------------------

json parsed(std::string_view text) {
  // Marks a parse failure and returns a null value, so the ObjectReader tests report the real
  // cause.
  auto r = json_parse_strict(text);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? std::move(r).value() : json();
}

TEST(JsonObjectReader, ReadsTypedFields) {
  const json v = parsed(R"({"name":"x","on":true,"at":-5,"big":18446744073709551615,"n":4294967295,
                           "code":-2147483648,"cap":15,"ratio":0.25,"files":["a","b"],"gone":null,
                           "spec":{"k":1},"list":[],"n0":0,"code_max":2147483647})");
  // open fails for a non-object; here it succeeds and the reader then answers typed member
  // requests.
  auto obj = ObjectReader::open(v);
  ASSERT_TRUE(obj.ok());
  ObjectReader& r = *obj;
  EXPECT_EQ(r.required<std::string>("name").value(), "x");
  EXPECT_TRUE(r.required<bool>("on").value());
  EXPECT_EQ(r.required<int64_t>("at").value(), -5);
  // Each integer width accepts its own extremes: u64 max, u32 max, i32 min and max, and 0.
  EXPECT_EQ(r.required<uint64_t>("big").value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.required<uint32_t>("n").value(), 4294967295u);
  EXPECT_EQ(r.required<int32_t>("code").value(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(r.required<uint32_t>("n0").value(), 0u);
  EXPECT_EQ(r.required<int32_t>("code_max").value(), std::numeric_limits<int32_t>::max());
  // A double accepts an integer in the text, but an integer type refuses 1.0.
  EXPECT_EQ(r.required<double>("cap").value(), 15.0);  // an integer is a number too
  EXPECT_EQ(r.required<double>("ratio").value(), 0.25);
  EXPECT_EQ(r.required<std::vector<std::string>>("files").value(), (std::vector<std::string>{"a", "b"}));
  // A null member and an absent one both give an empty optional, while a present value is wrapped.
  EXPECT_FALSE(r.optional<std::string>("gone").value().has_value());
  EXPECT_FALSE(r.optional<int64_t>("absent").value().has_value());
  EXPECT_EQ(r.optional<std::string>("name").value(), std::optional<std::string>("x"));
  // required_object and required_array return pointers to the member inside v.
  EXPECT_EQ((*r.required_object("spec").value())["k"], 1);
  EXPECT_TRUE(r.required_array("list").value()->empty());
  // All fourteen members were requested, so finish finds no unknown keys.
  EXPECT_TRUE(r.finish().ok());
}

TEST(JsonObjectReader, ErrorsNameTheField) {
  const json v = parsed(R"({"s":5,"b":"true","u":-1,"u32":4294967296,"i32":2147483648,"i":1.0,
                           "f":"1.5","list":["a",2],"obj":[],"arr":{},"opt":7,"u32low":-1,
                           "i32low":-2147483649})");
  auto obj = ObjectReader::open(v);
  ASSERT_TRUE(obj.ok());
  ObjectReader& r = *obj;
  // A wrong JSON type yields "invalid type"; a right type out of range for the target width yields
  // "invalid value". Each message ends by naming the field.
  const std::pair<std::string, std::string> cases[] = {
      {r.required<std::string>("s").error().message(), "invalid type: integer `5`, expected a string for field `s`"},
      {r.required<bool>("b").error().message(), "invalid type: string \"true\", expected a boolean for field `b`"},
      {r.required<uint64_t>("u").error().message(), "invalid value: integer `-1`, expected u64 for field `u`"},
      {r.required<uint32_t>("u32").error().message(),
       "invalid value: integer `4294967296`, expected u32 for field `u32`"},
      {r.required<int32_t>("i32").error().message(),
       "invalid value: integer `2147483648`, expected i32 for field `i32`"},
      {r.required<uint32_t>("u32low").error().message(),
       "invalid value: integer `-1`, expected u32 for field `u32low`"},
      {r.required<int32_t>("i32low").error().message(),
       "invalid value: integer `-2147483649`, expected i32 for field `i32low`"},
      {r.required<int64_t>("i").error().message(), "invalid type: floating point `1.0`, expected i64 for field `i`"},
      {r.required<double>("f").error().message(), "invalid type: string \"1.5\", expected f64 for field `f`"},
      {r.required<std::vector<std::string>>("list").error().message(),
       "invalid type: integer `2`, expected a string for field `list`"},
      {r.required_object("obj").error().message(), "invalid type: sequence, expected a map for field `obj`"},
      {r.required_array("arr").error().message(), "invalid type: map, expected a sequence for field `arr`"},
      {r.optional<std::string>("opt").error().message(), "invalid type: integer `7`, expected a string for field `opt`"},
      {r.required<std::string>("missing").error().message(), "missing field `missing`"},
      {r.required_value("missing2").error().message(), "missing field `missing2`"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  const json array = parsed("[1]");
  const json null = parsed("null");
  // A type name passed to open replaces "a map" in the message for a non-object.
  EXPECT_EQ(ObjectReader::open(array, "struct Launch").error().message(),
            "invalid type: sequence, expected struct Launch");
  EXPECT_EQ(ObjectReader::open(null).error().message(), "invalid type: null, expected a map");
}

TEST(JsonObjectReader, FinishRefusesUnknownFieldsNamingTheKnownOnes) {
  const json one = parsed(R"({"secs_since_epoch":1,"nanos_since_epoch":2,"extra":3})");
  {
    // finish lists the keys requested so far in request order: two names are joined with "or".
    auto r = ObjectReader::open(one).value();
    ASSERT_TRUE(r.required<uint64_t>("secs_since_epoch").ok());
    ASSERT_TRUE(r.required<uint32_t>("nanos_since_epoch").ok());
    EXPECT_EQ(r.finish().error().message(),
              "unknown field `extra`, expected `secs_since_epoch` or `nanos_since_epoch`");
  }
  {
    // Keys named by expect() count as known, in reading order.
    auto r = ObjectReader::open(one).value();
    // Keys given to expect count as known, and an optional request for an absent key does too.
    // Naming argv twice still lists it once.
    r.expect("argv");
    ASSERT_TRUE(r.optional<std::string>("missing").ok());
    r.expect("argv");
    ASSERT_TRUE(r.required_value("extra").ok());
    EXPECT_EQ(r.finish().error().message(),
              "unknown field `nanos_since_epoch`, expected one of `argv`, `missing`, `extra`");
  }
  {
    const json tagged = parsed(R"({"kind":"shell","agent":"claude"})");
    auto r = ObjectReader::open(tagged).value();
    EXPECT_EQ(r.required<std::string>("kind").value(), "shell");
    // A key list passed to finish replaces the recorded requests, so kind counts as unknown unless
    // it is listed. finish can be called again with another list.
    EXPECT_EQ(r.finish({}).error().message(), "unknown field `agent`, there are no fields");
    EXPECT_EQ(r.finish({"agent"}).error().message(), "unknown field `kind`, expected `agent`");
    EXPECT_TRUE(r.finish({"kind", "agent"}).ok());
    // has reports whether the member is in the object, whether or not it was requested.
    EXPECT_TRUE(r.has("agent"));
    EXPECT_FALSE(r.has("argv"));
  }
  // Skipping unknown members is simply not calling finish().
  auto lenient = ObjectReader::open(one).value();
  EXPECT_EQ(lenient.required<int64_t>("secs_since_epoch").value(), 1);
}

TEST(JsonObjectReader, VariantAndNameListMessages) {
  const std::string_view two[] = {"shell", "agent"};
  const std::string_view three[] = {"Exact", "Untracked", "Fresh"};
  // With two names the list uses "or"; with three it uses "one of"; with none, "there are no
  // variants".
  EXPECT_EQ(json_unknown_variant("Agent", two).message(), "unknown variant `Agent`, expected `shell` or `agent`");
  EXPECT_EQ(json_unknown_variant("x", three).message(),
            "unknown variant `x`, expected one of `Exact`, `Untracked`, `Fresh`");
  EXPECT_EQ(json_unknown_variant("x", {}).message(), "unknown variant `x`, there are no variants");
  EXPECT_EQ(json_invalid_value(parsed("{}"), "map with a single key").message(),
            "invalid value: map, expected map with a single key");
  // json_describe gives the type and the value, and shows strings with their escapes.
  EXPECT_EQ(json_describe(parsed("false")), "boolean `false`");
  EXPECT_EQ(json_describe(parsed("\"a\\nb\"")), "string \"a\\nb\"");
}

}  // namespace
}  // namespace qh
