/*
 * Checks the JSON wire form and debug text of daemon responses. Each response kind is written with
 * its type tag first and read back equal. Exact forms pin how absent optionals become null and how
 * output bytes and control characters are written. A reader table covers accepted and refused
 * lines with their exact error text, and response_error is shown to carry an error's whole context
 * chain.
 */
#include "daemon/protocol/response.h"

#include <gtest/gtest.h>

#include "daemon/daemon_samples.h"

namespace qh {
namespace {

LimitEvent sample_event() {
  return LimitEvent{AgentKind::Claude, LimitKind::UsageLimit, LimitSource::PtyPattern, LimitConfidence::High,
                    std::nullopt, "limit reached", 1767225600};
}

// Edge values for each kind: empty and two-entry session lists, Attached with and without a gap,
// an Output built directly from arbitrary text, the largest u32 exit code, the largest u64
// next_seq, and an error message holding quotes and a newline.
std::vector<Response> every_response() {
  return {response::Ok{},
          response::Created{test::sample_info()},
          response::Sessions{{}},
          response::Sessions{{test::sample_info(), test::sample_info()}},
          response::Binding{test::fresh_binding(2)},
          response::Attached{SeqGap{1, 5}, 9},
          response::Attached{std::nullopt, 0},
          response_output(7, std::string("\x00\x01\xFFhi", 5)),
          response::Output{8, "not \"base64\" \\ \x01"},
          response::Limit{sample_event()},
          response::Live{},
          response::Exited{4294967295U},
          response::Exited{std::nullopt},
          response::Lagged{18446744073709551615ULL},
          response::Error{"boom: \"quoted\"\n"}};
}

TEST(ResponseJson, EveryKindRoundTripsWithTypeFirst) {
  for (const Response& response : every_response()) {
    auto text = response_to_json(response);
    ASSERT_TRUE(text.ok());
    EXPECT_TRUE(text->starts_with("{\"type\":\"" + std::string(response_type_name(response)) + "\"")) << *text;
    auto back = response_from_json(*text + "\n");
    ASSERT_TRUE(back.ok()) << *text << ": " << back.error().to_string();
    EXPECT_EQ(*back, response) << *text;
  }
}

TEST(ResponseJson, ExactForms) {
  EXPECT_EQ(*response_to_json(response::Attached{std::nullopt, 3}), R"({"type":"attached","gap":null,"replay_end":3})");
  EXPECT_EQ(*response_to_json(response::Exited{std::nullopt}), R"({"type":"exited","code":null})");
  EXPECT_EQ(*response_to_json(response::Exited{4294967295U}), R"({"type":"exited","code":4294967295})");
  EXPECT_EQ(*response_to_json(response::Sessions{}), R"({"type":"sessions","sessions":[]})");
  EXPECT_EQ(*response_to_json(response_output(0, "hi")), R"({"type":"output","seq":0,"data":"aGk="})");
  EXPECT_EQ(*response_to_json(response::Error{"a\x01"}), "{\"type\":\"error\",\"message\":\"a\\u0001\"}");
}

TEST(ResponseJson, ReaderTable) {
  struct ResponseCase {
    const char* line;
    const char* message;
  };
  // The optional gap and code may be absent, and unknown keys are skipped even when they hold
  // nested values. Wrong types, out-of-range integers and missing required fields are refused,
  // including a missing bound inside the nested gap.
  const ResponseCase cases[] = {
      {R"({"seq":1,"data":"","type":"output"})", nullptr},
      {R"({"type":"ok","extra":{"deep":[1,2]}})", nullptr},
      {R"({"type":"attached","replay_end":4})", nullptr},
      {R"({"type":"exited"})", nullptr},
      {R"({"type":"created"})", "missing field `session`"},
      {R"({"type":"Ok"})",
       "unknown variant `Ok`, expected one of `ok`, `created`, `sessions`, `binding`, `attached`, `output`, `limit`, "
       "`live`, `exited`, `lagged`, `error`"},
      {R"("ok")", "invalid type: string \"ok\", expected internally tagged enum Response"},
      {R"({"type":"output","seq":-1,"data":""})", "invalid value: integer `-1`, expected u64 for field `seq`"},
      {R"({"type":"output","seq":1,"data":5})", "invalid type: integer `5`, expected a string for field `data`"},
      {R"({"type":"exited","code":4294967296})", "invalid value: integer `4294967296`, expected u32 for field `code`"},
      {R"({"type":"lagged"})", "missing field `next_seq`"},
      {R"({"type":"attached","gap":{"from":1},"replay_end":4})", "missing field `to`"},
  };
  for (const auto& c : cases) {
    // Table lines lack the newline the reader expects, so one is added here.
    auto r = response_from_json(std::string(c.line) + "\n");
    if (c.message == nullptr) {
      EXPECT_TRUE(r.ok()) << c.line << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_EQ(r.error().message(), c.message) << c.line;
    }
  }
}

TEST(ResponseDebug, Renderings) {
  // Debug text takes a struct-like form: unit kinds appear as bare names, optionals as Some(...)
  // or None, and strings are quoted with escapes such as \t.
  EXPECT_EQ(response_debug(response::Ok{}), "Ok");
  EXPECT_EQ(response_debug(response::Live{}), "Live");
  EXPECT_EQ(response_debug(response::Exited{3}), "Exited { code: Some(3) }");
  EXPECT_EQ(response_debug(response::Attached{SeqGap{0, 4}, 9}),
            "Attached { gap: Some(SeqGap { from: 0, to: 4 }), replay_end: 9 }");
  EXPECT_EQ(response_debug(response::Output{2, "aGk="}), "Output { seq: 2, data: \"aGk=\" }");
  EXPECT_EQ(response_debug(response::Limit{sample_event()}),
            "Limit { event: LimitEvent { agent: Claude, kind: UsageLimit, source: PtyPattern, confidence: High, "
            "resets_at_unix: None, matched: \"limit reached\", detected_at_unix: 1767225600 } }");
  EXPECT_EQ(response_debug(response::Sessions{}), "Sessions { sessions: [] }");
  EXPECT_EQ(response_debug(response::Error{"no\tway"}), "Error { message: \"no\\tway\" }");
}

TEST(ResponseJson, ErrorCarriesTheWholeChain) {
  AppError e("inner");
  // context wraps the error in an outer layer; the response message joins the layers outermost
  // first with ": ".
  e.context("outer");
  EXPECT_EQ(std::get<response::Error>(response_error(e)).message, "outer: inner");
}

}  // namespace
}  // namespace qh
