/*
 * Checks that a RemoteHost serialises to pretty JSON with two-space indentation and its keys in
 * declared field order, and that invalid UTF-8 in the workspace path makes finish fail with a path
 * error.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote/remote_json.h"

namespace qh {
namespace {

TEST(RemoteJson, DeclaredOrderPrettyAndPathError) {
  JsonWriter w(JsonStyle::Pretty);
  remote_host_to_json(RemoteHost{"r1", "mini", "dev@mini", "quillhart", "/src/app"}, w);
  EXPECT_EQ(std::move(w).finish().value(), R"({
  "id": "r1",
  "label": "mini",
  "sshHost": "dev@mini",
  "binary": "quillhart",
  "workspace": "/src/app"
})");
  JsonWriter bad(JsonStyle::Pretty);
  // The empty label and the relative executable do not fail serialisation; only the bad UTF-8 byte
  // does.
  remote_host_to_json(RemoteHost{"r1", "", "h", "b", std::string("/\xfe")}, bad);
  auto r = std::move(bad).finish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace qh
