// The argument validator of tools/call: each keyword, the order of its
// messages, number kinds, character counts, patterns, and the path check.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/strict_reader.h"
#include "mcp_server/rpc/schema_validate.h"

namespace qh::test {
namespace {

using Json = nlohmann::json;

// A literal that fails the strict parse throws, so a typo in a case ends the test loudly and is
// not mistaken for a validation result.
Json parse(std::string_view text) {
  auto v = json_parse_strict(text);
  if (!v.ok()) throw std::runtime_error(v.error().to_string());
  return std::move(v).value();
}

// Validates from the root path "$", so each message starts with the JSON path of the offending
// value.
std::string check(std::string_view value, std::string_view schema) {
  auto r = validate_against_schema(parse(value), parse(schema), "$");
  return r.ok() ? "ok" : r.error().to_string();
}

struct ValidationCase {
  const char* name;
  const char* schema;
  const char* value;
  const char* expected;
};

constexpr const char* kRepoSchema =
    R"({"type":"object","properties":{"repo":{"type":"string"}},"required":["repo"],"additionalProperties":false})";

// Messages report the first failure found. Required names are checked in array order and unknown
// keys smallest first. Integer and number keep 1 and 1.0 apart. Bounds that are not non-negative
// integers are ignored. Patterns search anywhere unless anchored. Unknown keywords such as oneOf
// are skipped even when they would refuse everything.
TEST(SchemaValidate, KeywordTable) {
  const std::vector<ValidationCase> cases = {
      {"required missing", kRepoSchema, "{}", "$.repo: is required"},
      {"wrong type", kRepoSchema, R"({"repo":1})", "$.repo: must be string"},
      {"extra member", kRepoSchema, R"({"repo":"a/b","x":1})", "$.x: is not a known argument"},
      {"accepted", kRepoSchema, R"({"repo":"a/b"})", "ok"},
      {"first required in array order", R"({"required":["b","a"]})", "{}", "$.b: is required"},
      {"smaller unknown key first", R"({"additionalProperties":false})", R"({"zz":1,"aa":2})",
       "$.aa: is not a known argument"},
      {"additional as schema", R"({"additionalProperties":{"type":"integer"}})", R"({"n":"x"})",
       "$.n: must be integer"},
      {"integer refuses 1.0", R"({"type":"integer"})", "1.0", "$: must be integer"},
      {"integer accepts 1", R"({"type":"integer"})", "1", "ok"},
      {"integer accepts -1", R"({"type":"integer"})", "-1", "ok"},
      {"number accepts 1.0", R"({"type":"number"})", "1.0", "ok"},
      {"number accepts -1", R"({"type":"number"})", "-1", "ok"},
      {"type list joined", R"({"type":["string","null"]})", "3", "$: must be string or null"},
      {"unknown type name matches nothing", R"({"type":"text"})", R"("x")", "$: must be text"},
      {"type of another JSON type ignored", R"({"type":5})", "true", "ok"},
      {"maxLength counts characters", R"({"maxLength":3})", R"("ééé")", "ok"},
      {"maxLength refuses four", R"({"maxLength":3})", R"("éééé")", "$: must be at most 3 characters"},
      {"minLength", R"({"minLength":2})", R"("a")", "$: must be at least 2 characters"},
      {"minLength 1.5 ignored", R"({"minLength":1.5})", R"("")", "ok"},
      {"minItems -1 ignored", R"({"minItems":-1})", "[]", "ok"},
      {"minItems", R"({"minItems":2})", "[1]", "$: must hold at least 2 items"},
      {"maxItems", R"({"maxItems":1})", "[1,2]", "$: must hold at most 1 items"},
      {"anchored pattern refuses", R"({"pattern":"^job-"})", R"("myjob-1")", "$: must match ^job-"},
      {"pattern searches anywhere", R"({"pattern":"job"})", R"("myjob-1")", "ok"},
      {"bad pattern", R"({"pattern":"("})", R"("x")", "$: schema pattern is invalid: missing ): ("},
      {"uniqueItems refuses repeat", R"({"uniqueItems":true})", R"([1,"a",1])", "$: items must be unique"},
      {"uniqueItems tells 1 from 1.0", R"({"uniqueItems":true})", "[1,1.0]", "ok"},
      {"items path", R"({"items":{"type":"string"}})", R"(["a",2])", "$[1]: must be string"},
      {"nested path", R"({"properties":{"a":{"items":{"minimum":3}}}})", R"({"a":[5,2]})", "$.a[1]: must be at least 3"},
      {"maximum written as JSON", R"({"maximum":2.5})", "3", "$: must be at most 2.5"},
      {"enum", R"({"enum":["a",1]})", R"("b")", R"($: must be one of "a", 1)"},
      {"enum tells 5 from 5.0", R"({"enum":[5]})", "5.0", "$: must be one of 5"},
      {"const", R"({"const":{"a":1}})", R"({"a":2})", R"($: must be {"a":1})"},
      {"anyOf none", R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "true",
       "$: matches none of the allowed shapes"},
      {"anyOf one", R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "7", "ok"},
      {"false schema", "false", "1", "$: is not allowed"},
      {"true schema", "true", "1", "ok"},
      {"unknown keywords ignored", R"({"format":"uri","oneOf":[false],"not":{}})", R"("x")", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.value, c.schema), c.expected) << c.name;
}

// Compiling the same pattern twice returns the same compiled object, and an invalid pattern is an
// error rather than an entry in the cache.
TEST(SchemaValidate, PatternCacheSharesCompiledExpressions) {
  auto a = schema_pattern_cached("^shared-[0-9]+$");
  auto b = schema_pattern_cached("^shared-[0-9]+$");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_FALSE(schema_pattern_cached("[").ok());
}

// A clean path starts with '/', holds no "." or ".." segment and no NUL. The 4096 characters of
// "/" plus 4095 letters are accepted, but one more is refused.
TEST(SchemaValidate, CleanAbsolutePaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/tmp/x", true},     {"/", true},     {"tmp/x", false},  {"/a/../b", false},         {"/a/./b", false},
      {"", false},          {"/a/..", false}, {"/a..b/c", true}, {std::string("/a\0b", 4), false},
      {"/" + std::string(4095, 'a'), true}, {"/" + std::string(4096, 'a'), false},
  };
  // The path's size is printed on failure because the path may hold a NUL or thousands of
  // characters.
  for (const auto& [path, clean] : cases) EXPECT_EQ(is_clean_absolute_path(path), clean) << path.size();
}

// Equality compares kinds as well as values: 5 and 5.0 differ, a string never equals a number, and
// objects must have the same keys.
TEST(SchemaValidate, JsonEqualityByKind) {
  EXPECT_TRUE(json_values_equal(parse("5"), Json(5)));
  EXPECT_FALSE(json_values_equal(parse("5"), parse("5.0")));
  EXPECT_FALSE(json_values_equal(parse("-1"), parse("-1.0")));
  EXPECT_TRUE(json_values_equal(parse(R"({"a":[1,{"b":null}]})"), parse(R"({"a":[1,{"b":null}]})")));
  EXPECT_FALSE(json_values_equal(parse(R"({"a":1})"), parse(R"({"a":1,"b":1})")));
  EXPECT_FALSE(json_values_equal(parse("\"1\""), parse("1")));
}

}  // namespace
}  // namespace qh::test
