/*
 * Tests JsonWriter, a streaming writer whose misuse and bad values become an error returned by
 * finish, which consumes the writer. Covered: exact 64-bit integers, shortest doubles that read
 * back bit for bit and keep a fraction or exponent, refusal of non-finite numbers, string escaping
 * with invalid UTF-8 replaced, compact and pretty layouts, sorted objects, nlohmann values written
 * by json_to_string or member_json, and errors raised on purpose with fail.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "json/strict_reader.h"

namespace qh {
namespace {

// Runs the callback on a fresh compact writer; a failing finish marks the test and returns an
// empty string.
std::string compact(const std::function<void(JsonWriter&)>& write) {
  JsonWriter w(JsonStyle::Compact);
  write(w);
  auto r = std::move(w).finish();
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? r.value() : "";
}

std::string pretty(const std::function<void(JsonWriter&)>& write) {
  JsonWriter w(JsonStyle::Pretty);
  write(w);
  auto r = std::move(w).finish();
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? r.value() : "";
}

TEST(JsonWriter, IntegersAreExactAtTheSixtyFourBitEdges) {
  EXPECT_EQ(compact([](JsonWriter& w) { w.value(std::numeric_limits<uint64_t>::max()); }),
            "18446744073709551615");
  EXPECT_EQ(compact([](JsonWriter& w) { w.value(std::numeric_limits<int64_t>::min()); }),
            "-9223372036854775808");
  EXPECT_EQ(compact([](JsonWriter& w) { w.value(std::numeric_limits<int64_t>::max()); }),
            "9223372036854775807");
  EXPECT_EQ(compact([](JsonWriter& w) { w.value(uint32_t{4294967295u}); }), "4294967295");
  EXPECT_EQ(compact([](JsonWriter& w) { w.value(-1); }), "-1");
}

// A whole value keeps ".0" so it reads back as a float. 1e15 is still written in full, while 1e16
// switches to an exponent; 0.00001 stays plain, while 1e-7 uses an exponent.
TEST(JsonWriter, DoublesUseTheShortestTextAndKeepAFraction) {
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {15.0, "15.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e300, "1e300"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123.456, "123.456"},
      {0.00001, "0.00001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(compact([d = d](JsonWriter& w) { w.value(d); }), text) << text;
  }
}

TEST(JsonWriter, DoublesReadBackBitForBit) {
  // A fixed seed makes the 2000 random bit patterns repeatable; raw bits reach subnormals and
  // extreme exponents that decimal samples miss.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 2000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // NaN and infinities are skipped here because the writer refuses them.
    if (!std::isfinite(d)) continue;
    auto text = json_double_text(d);
    ASSERT_TRUE(text.has_value());
    auto back = json_parse_strict(*text);
    ASSERT_TRUE(back.ok()) << *text << ": " << back.error().to_string();
    ASSERT_TRUE(back->is_number_float()) << *text;
    const double got = back->get<double>();
    // Bits are compared with memcmp so the sign of zero and every last digit must survive.
    EXPECT_EQ(std::memcmp(&got, &d, sizeof d), 0) << *text;
  }
}

TEST(JsonWriter, NonFiniteNumbersAreRefusedNotWrittenAsNull) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double d : bad) {
    JsonWriter w;
    // The refusal surfaces from finish, after the whole object has been written through the chain.
    w.begin_object().member("cap", d).end_object();
    auto r = std::move(w).finish();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("cannot be written as JSON"), std::string::npos);
  }
}

TEST(JsonWriter, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      // Invalid UTF-8 never reaches the output: each bad sequence becomes U+FFFD.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"end\xc3", "\"end\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(compact([&in = in](JsonWriter& w) { w.value(in); }), out);
    // Keys follow the same rules.
    EXPECT_EQ(compact([&in = in](JsonWriter& w) { w.begin_object().member(in, 1).end_object(); }),
              "{" + out + ":1}");
  }
}

TEST(JsonWriter, WrittenTextIsAlwaysReadableJson) {
  // The explicit length 15 keeps the leading NUL; the bytes mix escapes, invalid sequences and a
  // terminal control sequence.
  const std::string nasty = std::string("\x00\"\\\xff\xc0\x80\n\x1b[0m\xf4\x90\x80\x80", 15);
  auto text = compact([&](JsonWriter& w) { w.begin_object().member(nasty, nasty).end_object(); });
  auto back = json_parse_strict(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
  auto write = [](JsonWriter& w) {
    w.begin_object();
    w.member("a", 1);
    w.key("b").begin_array().value(1).begin_object().end_object().begin_array().end_array().end_array();
    w.key("c").begin_object().member("d", nullptr).member("e", "x").end_object();
    w.key("f").begin_object().end_object();
    w.member("g", std::vector<std::string>{});
    w.end_object();
  };
  // Compact writes no spaces at all.
  EXPECT_EQ(compact(write), R"({"a":1,"b":[1,{},[]],"c":{"d":null,"e":"x"},"f":{},"g":[]})");
  // Pretty indents two spaces per level and puts ": " after keys. Empty objects and arrays stay on
  // one line as {} and [].
  EXPECT_EQ(pretty(write),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": null,\n"
            "    \"e\": \"x\"\n"
            "  },\n"
            "  \"f\": {},\n"
            "  \"g\": []\n"
            "}");
  EXPECT_EQ(pretty([](JsonWriter& w) { w.begin_array().end_array(); }), "[]");
  EXPECT_EQ(pretty([](JsonWriter& w) { w.value("top"); }), "\"top\"");
}

TEST(JsonWriter, DeclaredOrderIsKeptAndSortedObjectsPrintInByteOrder) {
  auto members = [](JsonWriter& w) {
    // The same five members in both orders: declared order keeps the call order.
    w.member("zeta", 1).member("_under", 2).member("Alpha", 3).member("\xc3\xa9", 4).member("alpha", 5);
  };
  EXPECT_EQ(compact([&](JsonWriter& w) {
              w.begin_object();
              members(w);
              w.end_object();
            }),
            "{\"zeta\":1,\"_under\":2,\"Alpha\":3,\"\xc3\xa9\":4,\"alpha\":5}");
  EXPECT_EQ(compact([&](JsonWriter& w) {
              w.begin_sorted_object();
              members(w);
              w.end_object();
            }),
            "{\"Alpha\":3,\"_under\":2,\"alpha\":5,\"zeta\":1,\"\xc3\xa9\":4}");
}

TEST(JsonWriter, SortedObjectsNestWithDeclaredOnesInPrettyLayout) {
  // A sorted object holding a declared-order object holding a sorted one:
  // each keeps its own order, and indentation follows the nesting.
  auto text = pretty([](JsonWriter& w) {
    // The sorted object's members come out by key, though items is written first and bytes third.
    w.begin_sorted_object();
    w.key("items").begin_array();
    w.begin_object().member("path", "/p").member("bytes", 7).end_object();
    w.end_array();
    w.key("empty").begin_sorted_object().end_object();
    w.key("bytes").value(uint64_t{12});
    w.key("inner").begin_object();
    // A sorted object inside a declared one inside a sorted one: b and a print as a, b, while z
    // stays before y.
    w.key("z").begin_sorted_object().member("b", true).member("a", false).end_object();
    w.member("y", 0.5);
    w.end_object();
    w.end_object();
  });
  EXPECT_EQ(text,
            "{\n"
            "  \"bytes\": 12,\n"
            "  \"empty\": {},\n"
            "  \"inner\": {\n"
            "    \"z\": {\n"
            "      \"a\": false,\n"
            "      \"b\": true\n"
            "    },\n"
            "    \"y\": 0.5\n"
            "  },\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"path\": \"/p\",\n"
            "      \"bytes\": 7\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, InMemoryValuesPrintSortedWithTheSameNumberRules) {
  nlohmann::json v = nlohmann::json::object();
  v["b"] = std::numeric_limits<uint64_t>::max();
  v["a"] = std::numeric_limits<int64_t>::min();
  v["c"] = 1.0;
  v["d"] = nlohmann::json::array({nullptr, "x", nlohmann::json::object()});
  // json_to_string prints object keys in ascending order and keeps 64-bit extremes and the ".0" on
  // 1.0.
  auto text = json_to_string(v);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), R"({"a":-9223372036854775808,"b":18446744073709551615,"c":1.0,"d":[null,"x",{}]})");

  auto pretty_text = json_to_string(nlohmann::json::object({{"k", nlohmann::json::array({1})}}), JsonStyle::Pretty);
  ASSERT_TRUE(pretty_text.ok());
  EXPECT_EQ(pretty_text.value(), "{\n  \"k\": [\n    1\n  ]\n}");

  // Mixed with the streaming calls.
  EXPECT_EQ(compact([](JsonWriter& w) {
              // member_json embeds an nlohmann value inside streamed output, with its keys printed
              // sorted: x before y.
              w.begin_object().member("n", 2).member_json("v", nlohmann::json{{"y", 1}, {"x", nullptr}});
              w.end_object();
            }),
            R"({"n":2,"v":{"x":null,"y":1}})");

  // A NaN inside an nlohmann value is refused, as it is by the streaming writer.
  EXPECT_FALSE(json_to_string(nlohmann::json(std::nan(""))).ok());
}

TEST(JsonWriter, OptionalValuesWriteNull) {
  EXPECT_EQ(compact([](JsonWriter& w) {
              // An empty optional writes null, a filled one writes its value, and a vector writes
              // an array.
              w.begin_object()
                  .member("a", std::optional<int64_t>{})
                  .member("b", std::optional<std::string>{"x"})
                  .member("c", std::vector<std::string>{"p", "q"})
                  .end_object();
            }),
            R"({"a":null,"b":"x","c":["p","q"]})");
}

TEST(JsonWriter, MisuseIsAnErrorNotBrokenText) {
  // Each misuse leaves the writer failed instead of producing partial or malformed text, including
  // a key repeated in a sorted object.
  const std::pair<const char*, std::function<void(JsonWriter&)>> cases[] = {
      {"key outside object", [](JsonWriter& w) { w.key("a"); }},
      {"value without key", [](JsonWriter& w) { w.begin_object().value(1).end_object(); }},
      {"key without value", [](JsonWriter& w) { w.begin_object().key("a").end_object(); }},
      {"two keys", [](JsonWriter& w) { w.begin_object().key("a").key("b"); }},
      {"unclosed", [](JsonWriter& w) { w.begin_array(); }},
      {"wrong close", [](JsonWriter& w) { w.begin_array().end_object(); }},
      {"nothing written", [](JsonWriter&) {}},
      {"two values", [](JsonWriter& w) { w.value(1).value(2); }},
      {"duplicate sorted key", [](JsonWriter& w) { w.begin_sorted_object().member("a", 1).member("a", 2).end_object(); }},
  };
  for (const auto& [name, write] : cases) {
    JsonWriter w;
    write(w);
    EXPECT_FALSE(std::move(w).finish().ok()) << name;
  }
}

TEST(JsonWriter, RecordWritersCanFailThroughTheWriter) {
  JsonWriter w(JsonStyle::Pretty);
  w.begin_object().member("id", "x");
  // fail records this error; the member and end_object calls after it do not replace it, so finish
  // returns this message.
  w.fail(AppError("path contains invalid UTF-8 characters"));
  w.member("later", 1).end_object();
  auto r = std::move(w).finish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace qh
