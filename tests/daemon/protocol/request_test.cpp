/*
 * Checks the JSON wire form of daemon requests. Each request kind is written with its type tag as
 * the first key and parsed back to an equal value, and a few kinds are pinned to exact text. A
 * table of single lines checks what the reader accepts and the exact error text for what it
 * refuses. Further tests show that the nested spec and launch objects keep their own strict key
 * rules, and that a path that is not valid UTF-8 makes the write fail instead of producing text.
 */
#include "daemon/protocol/request.h"

#include <gtest/gtest.h>

#include "daemon/daemon_samples.h"

namespace qh {
namespace {

// One value of each of the fifteen request kinds, with bound values mixed in: the Attach offset is
// the largest u64 and the Resize width is the largest u16, 65535. A round trip therefore shows
// that these bounds survive both the writer and the reader.
std::vector<Request> every_request() {
  return {request::Hello{"tok", 2},
          request::Create{test::sample_spec()},
          request::CreatePrepared{test::sample_spec(), test::sample_launch()},
          request::ResolveBinding{"s1"},
          request::Binding{"s1"},
          request::Resume{"s1", 120, 40},
          request::List{},
          request::Attach{"s1", 18446744073709551615ULL},
          request::Input{"s1", "aGk="},
          request::SendInput{"s1", "aGk="},
          request::Resize{"s1", 65535, 1},
          request::Detach{},
          request::Terminate{"s1"},
          request::Forget{"s1"},
          request::Shutdown{}};
}

TEST(RequestJson, EveryKindRoundTripsWithTypeFirst) {
  for (const Request& request : every_request()) {
    auto text = request_to_json(request);
    ASSERT_TRUE(text.ok());
    EXPECT_TRUE(text->starts_with("{\"type\":\"" + std::string(request_type_name(request)) + "\"")) << *text;
    // The reader takes a newline-terminated line, so a newline is appended to what the writer
    // produced.
    auto back = deserialize_daemon_request(*text + "\n");
    ASSERT_TRUE(back.ok()) << *text << ": " << back.error().to_string();
    EXPECT_EQ(*back, request) << *text;
  }
}

TEST(RequestJson, ExactForms) {
  EXPECT_EQ(*request_to_json(request::List{}), R"({"type":"list"})");
  EXPECT_EQ(*request_to_json(request::Hello{"t", 2}), R"({"type":"hello","token":"t","version":2})");
  EXPECT_EQ(*request_to_json(request::Resume{"abc", 120, 40}),
            R"({"type":"resume","session_id":"abc","cols":120,"rows":40})");
  EXPECT_EQ(*request_to_json(request::Attach{"abc", 0}), R"({"type":"attach","session_id":"abc","from_seq":0})");
}

TEST(RequestJson, ReaderTable) {
  struct RequestCase {
    const char* line;
    const char* message;  // null: parses
  };
  // Key order does not matter, unknown top-level keys are skipped, and surrounding spaces and a
  // CRLF ending are accepted. A duplicated key is refused with its position, and variant names
  // match case-sensitively, so Hello is not hello.
  const RequestCase cases[] = {
      {"{\"session_id\":\"abc\",\"type\":\"binding\"}\n", nullptr},
      {"{\"type\":\"list\",\"extra\":1}\n", nullptr},
      {"  {\"type\":\"shutdown\"}  \r\n", nullptr},
      {"{\"type\":\"resume\",\"session_id\":\"abc\",\"cols\":80}\n", "missing field `rows`"},
      {"{\"type\":\"resize\",\"session_id\":\"abc\",\"cols\":70000,\"rows\":1}\n",
       "invalid value: integer `70000`, expected u16 for field `cols`"},
      {"{\"type\":\"resize\",\"session_id\":\"abc\",\"cols\":65536,\"rows\":1}\n",
       "invalid value: integer `65536`, expected u16 for field `cols`"},
      {"{\"type\":\"Hello\",\"token\":\"t\",\"version\":2}\n",
       "unknown variant `Hello`, expected one of `hello`, `create`, `createPrepared`, `resolveBinding`, `binding`, "
       "`resume`, `list`, `attach`, `input`, `sendInput`, `resize`, `detach`, `terminate`, `forget`, `shutdown`"},
      {"{\"type\":\"nope\"}\n",
       "unknown variant `nope`, expected one of `hello`, `create`, `createPrepared`, `resolveBinding`, `binding`, "
       "`resume`, `list`, `attach`, `input`, `sendInput`, `resize`, `detach`, `terminate`, `forget`, `shutdown`"},
      {"{\"session_id\":\"a\"}\n", "missing field `type`"},
      {"{\"type\":\"list\",\"type\":\"list\"}\n", "duplicate field `type` at line 1 column 21"},
      {"{\"type\":\"forget\",\"session_id\":\"a\",\"session_id\":\"b\"}\n",
       "duplicate field `session_id` at line 1 column 46"},
      {"{\"type\":\"hello\",\"token\":\"t\",\"version\":-2}\n",
       "invalid value: integer `-2`, expected u32 for field `version`"},
      {"{\"type\":\"list\"} {\"type\":\"list\"}\n", "trailing characters at line 1 column 17"},
      {"\n", nullptr},
      {"[\"list\"]\n", "invalid type: sequence, expected internally tagged enum Request"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_daemon_request(c.line);
    // A bare newline has no expected message yet must still fail, so it is kept apart from the
    // cases that parse.
    if (c.message == nullptr && std::string_view(c.line) != "\n") {
      EXPECT_TRUE(r.ok()) << c.line << r.error().to_string();
    } else if (c.message != nullptr) {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_EQ(r.error().message(), c.message) << c.line;
    } else {
      EXPECT_FALSE(r.ok()) << "an empty line is not a request";
    }
  }
}

TEST(RequestJson, SpecAndLaunchKeepTheirOwnRules) {
  // The request object itself skips unknown keys, but the nested launch object refuses them, so
  // bogus fails the whole request.
  auto r = deserialize_daemon_request(
      R"({"type":"createPrepared","spec":{"target":{"kind":"shell"},"cwd":"/w","cols":1,"rows":1},)"
      R"("launch":{"argv":[],"defaultProg":true,"env":[],"resumed":false,"bogus":true}})"
      "\n");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("unknown field `bogus`")) << r.error().message();
}

TEST(RequestJson, PathThatIsNotUtf8FailsTheWrite) {
  // The byte 0xFE never occurs in UTF-8, so writing this path returns an error.
  auto r = request_to_json(request::Create{test::sample_spec(std::string("/p\xFE"))});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace qh
