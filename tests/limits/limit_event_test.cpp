/*
 * Tests the JSON form of LimitEvent. limit_event_to_json writes a compact object with a fixed key
 * order and snake_case enum names, limit_event_write emits the same object inside an enclosing
 * JsonWriter, and limit_event_parse reads it back into an equal event. Parsing accepts a null or
 * absent reset time and ignores unknown keys. It rejects missing or duplicate fields, enum names
 * with other case or spelling, and wrongly typed values, with a message that names the cause. The
 * name helpers map each enum to its exact text and back.
 */
#include "limits/limit_event.h"

#include <gtest/gtest.h>

#include <string>

#include "json/writer.h"

namespace qh {
namespace {

// Sets every field. matched holds quotes and a multibyte dash to test escaping: the quotes must be
// escaped and the dash written as raw UTF-8.
LimitEvent sample() {
  LimitEvent e;
  e.agent = AgentKind::OpenCode;
  e.kind = LimitKind::QuotaExhausted;
  e.source = LimitSource::UsageSnapshot;
  e.confidence = LimitConfidence::High;
  e.resets_at_unix = 1767225600;
  e.matched = "quota \"gone\" \xE2\x80\x94 bye";
  e.detected_at_unix = 1767220000;
  return e;
}

TEST(LimitEventJson, CompactWithKeysInOrder) {
  EXPECT_EQ(limit_event_to_json(sample()),
            R"({"agent":"opencode","kind":"quota_exhausted","source":"usage_snapshot","confidence":"high",)"
            R"("resetsAtUnix":1767225600,"matched":"quota \"gone\" — bye","detectedAtUnix":1767220000})");
  LimitEvent none = sample();
  none.resets_at_unix.reset();
  // An absent reset time is written as an explicit null, not left out.
  EXPECT_NE(limit_event_to_json(none).find(R"("resetsAtUnix":null,)"), std::string::npos);
}

TEST(LimitEventJson, WritesInsideALargerRecord) {
  JsonWriter out;
  out.begin_object().key("lastLimit");
  limit_event_write(out, sample());
  out.end_object();
  // finish consumes the writer and returns a result that may carry an error.
  auto text = std::move(out).finish();
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(*text, R"({"lastLimit":)" + limit_event_to_json(sample()) + "}");
}

TEST(LimitEventJson, RoundTripsEveryEnumeration) {
  for (AgentKind agent : kAllAgents) {
    // The loop bounds fix five kinds and three sources. Confidence alternates between its two
    // values, and s == 1 clears the reset time so the null path is round-tripped as well.
    for (int k = 0; k < 5; ++k) {
      for (int s = 0; s < 3; ++s) {
        LimitEvent e = sample();
        e.agent = agent;
        e.kind = static_cast<LimitKind>(k);
        e.source = static_cast<LimitSource>(s);
        e.confidence = static_cast<LimitConfidence>((k + s) % 2);
        if (s == 1) e.resets_at_unix.reset();
        auto back = limit_event_parse(limit_event_to_json(e));
        ASSERT_TRUE(back.ok()) << back.error().to_string();
        EXPECT_EQ(*back, e);
      }
    }
  }
}

TEST(LimitEventJson, ResetTimeMayBeNullOrAbsentAndUnknownKeysAreIgnored) {
  const std::string rest = R"("matched":"m","detectedAtUnix":5)";
  // The same event given three ways: reset time absent, reset time null, and an extra key holding
  // nested arrays and objects. All three must parse the same way.
  for (const std::string& text : {
           R"({"agent":"pi","kind":"rate_limit","source":"pty_pattern","confidence":"medium",)" + rest + "}",
           R"({"agent":"pi","kind":"rate_limit","source":"pty_pattern","confidence":"medium","resetsAtUnix":null,)" +
               rest + "}",
           R"({"extra":[1,{"x":2}],"agent":"pi","kind":"rate_limit","source":"pty_pattern","confidence":"medium",)" +
               rest + "}",
       }) {
    auto e = limit_event_parse(text);
    ASSERT_TRUE(e.ok()) << text << ": " << e.error().to_string();
    EXPECT_EQ(e->agent, AgentKind::Pi);
    EXPECT_EQ(e->kind, LimitKind::RateLimit);
    EXPECT_EQ(e->resets_at_unix, std::nullopt);
    EXPECT_EQ(e->detected_at_unix, 5u);
  }
}

TEST(LimitEventJson, Refusals) {
  const std::string good_tail = R"("resetsAtUnix":9,"matched":"m","detectedAtUnix":5})";
  const std::string head = R"({"agent":"claude","kind":"usage_limit","source":"pty_pattern","confidence":"high",)";
  struct LimitEventCase {
    std::string text;
    std::string error;
  };
  // Each error is matched by substring. Negative, string and non-integer numbers are rejected with
  // the field named. A top-level array reports an invalid sequence type.
  const LimitEventCase cases[] = {
      {R"({"kind":"usage_limit","source":"pty_pattern","confidence":"high",)" + good_tail, "missing field `agent`"},
      {R"({"agent":"claude","source":"pty_pattern","confidence":"high",)" + good_tail, "missing field `kind`"},
      {R"({"agent":"claude","kind":"usage_limit","confidence":"high",)" + good_tail, "missing field `source`"},
      {R"({"agent":"claude","kind":"usage_limit","source":"pty_pattern",)" + good_tail, "missing field `confidence`"},
      {head + R"("detectedAtUnix":5})", "missing field `matched`"},
      {head + R"("matched":"m"})", "missing field `detectedAtUnix`"},
      {head + R"("matched":"m","matched":"n","detectedAtUnix":5})", "duplicate field `matched`"},
      {R"({"agent":"Claude","kind":"usage_limit","source":"pty_pattern","confidence":"high",)" + good_tail,
       "unknown variant `Claude`"},
      {R"({"agent":"claude","kind":"usage-limit","source":"pty_pattern","confidence":"high",)" + good_tail,
       "unknown variant `usage-limit`"},
      {R"({"agent":"claude","kind":"usage_limit","source":"pty","confidence":"high",)" + good_tail,
       "unknown variant `pty`"},
      {R"({"agent":"claude","kind":"usage_limit","source":"pty_pattern","confidence":"High",)" + good_tail,
       "unknown variant `High`"},
      {head + R"("resetsAtUnix":-1,"matched":"m","detectedAtUnix":5})", "resetsAtUnix"},
      {head + R"("resetsAtUnix":"9","matched":"m","detectedAtUnix":5})", "resetsAtUnix"},
      {head + R"("matched":7,"detectedAtUnix":5})", "matched"},
      {head + R"("matched":"m","detectedAtUnix":1.5})", "detectedAtUnix"},
      {"[]", "invalid type: sequence"},
  };
  for (const LimitEventCase& c : cases) {
    auto e = limit_event_parse(c.text);
    ASSERT_FALSE(e.ok()) << c.text;
    EXPECT_NE(e.error().to_string().find(c.error), std::string::npos) << c.text << " -> " << e.error().to_string();
  }
}

TEST(LimitEventNames, ExactTextForms) {
  EXPECT_EQ(limit_kind_name(LimitKind::AuthExpired), "auth_expired");
  EXPECT_EQ(limit_source_name(LimitSource::ExitCode), "exit_code");
  EXPECT_EQ(limit_confidence_name(LimitConfidence::Medium), "medium");
  EXPECT_EQ(limit_kind_from_name("context_full"), LimitKind::ContextFull);
  // Lookup by name is case-sensitive: the upper-case form gives no value.
  EXPECT_EQ(limit_kind_from_name("CONTEXT_FULL"), std::nullopt);
  EXPECT_EQ(limit_source_from_name("usage_snapshot"), LimitSource::UsageSnapshot);
  EXPECT_EQ(limit_confidence_from_name("high"), LimitConfidence::High);
  // Medium must order below High.
  EXPECT_LT(LimitConfidence::Medium, LimitConfidence::High);
}

}  // namespace
}  // namespace qh
