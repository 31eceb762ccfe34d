/*
 * Checks parse_hermes_session_cache, which reads the JSON session cache either as an object with
 * named fields or as a positional array of host, remote_cwd, synced_at and sessions. Each session
 * is likewise an object or an array of id, title, updated_at and transcript.
 */
#include "adapters/hermes/hermes_session_cache.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(HermesSessionCache, ObjectAndArrayFormsReadTheSame) {
  auto obj = parse_hermes_session_cache(
      R"({"host": "h", "remote_cwd": null, "synced_at": 0, "sessions": [{"id": "a", "title": "t", "updated_at": 5, "transcript": false}]})");
  auto arr = parse_hermes_session_cache(R"(["h", null, 0, [["a", "t", 5, false]]])");
  ASSERT_TRUE(obj.ok()) << obj.error().to_string();
  ASSERT_TRUE(arr.ok()) << arr.error().to_string();
  EXPECT_EQ(obj->host, arr->host);
  ASSERT_EQ(arr->sessions.size(), 1u);
  EXPECT_EQ(arr->sessions[0].id, "a");
  EXPECT_EQ(arr->sessions[0].title, "t");
  EXPECT_EQ(arr->sessions[0].updated_at, 5u);
}

TEST(HermesSessionCache, DefaultsAndUnknownKeys) {
  // Missing fields take defaults: an empty object has an empty host and no sessions, a session
  // with only an id has updated_at 0 and no title, and a one-element array is enough.
  auto empty = parse_hermes_session_cache("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->host, "");
  EXPECT_TRUE(empty->sessions.empty());
  auto extra = parse_hermes_session_cache(R"({"host": "h", "extra": [1, 2], "sessions": [{"id": "a"}]})");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->sessions[0].updated_at, 0u);
  EXPECT_FALSE(extra->sessions[0].title.has_value());
  EXPECT_TRUE(parse_hermes_session_cache(R"(["h"])").ok());
}

TEST(HermesSessionCache, CorruptCaches) {
  // updated_at must be a non-negative integer, title a string and transcript a boolean; a
  // duplicate key, trailing text, an extra array element and a top level that is neither object
  // nor array are all rejected.
  for (const char* text : {
           R"({"sessions": [{"id": "a", "updated_at": -1}]})",
           R"({"sessions": [{"id": "a", "updated_at": 1.5}]})",
           R"({"sessions": [{"id": "a", "updated_at": "5"}]})",
           R"({"sessions": [{"id": "a", "title": 3}]})",
           R"({"sessions": [{"id": "a", "transcript": "yes"}]})",
           R"({"host": "h", "host": "h"})",
           R"({"host": "h"} x)",
           R"(["h", null, 0, [], "extra"])",
           R"("just text")",
           "not json",
       }) {
    EXPECT_FALSE(parse_hermes_session_cache(text).ok()) << text;
  }
  auto dup = parse_hermes_session_cache(R"({"host": "h", "host": "h"})");
  EXPECT_NE(dup.error().to_string().find("duplicate field `host`"), std::string::npos) << dup.error().to_string();
}

}  // namespace
}  // namespace qh
