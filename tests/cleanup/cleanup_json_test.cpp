/*
 * Tests the JSON form of cleanup sections: an empty section, a section put into an existing
 * object, an empty item list, and a path that is not UTF-8.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cleanup/cleanup_json.h"
#include "json/writer.h"
#include "support/json_text.h"

namespace qh {
namespace {


TEST(CleanupJson, SectionsAndThePathError) {
  auto empty = cleanup_section_to_json(CleanupSection{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(test::compact_json(empty.value()), R"({"bytes":0,"items":[]})");

  nlohmann::json plan = nlohmann::json::object();
  CleanupSection s{{{"/w/a", 10, "finished"}}, 10};
  ASSERT_TRUE(json_object_put_cleanup_section(plan, "workspaces", s).ok());
  ASSERT_TRUE(cleanup_item_to_json(plan, "skipped", {}).ok());
  EXPECT_EQ(test::compact_json(plan),
            R"({"skipped":[],"workspaces":{"bytes":10,"items":[{"bytes":10,"path":"/w/a","reason":"finished"}]}})");

  // Byte 0xFF makes the path invalid UTF-8. The put fails with the path error, and "orphans" is
  // not added to the object.
  CleanupSection bad{{{std::string("/w/\xff"), 1, "x"}}, 1};
  auto r = json_object_put_cleanup_section(plan, "orphans", bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(plan.contains("orphans"));
}

}  // namespace
}  // namespace qh
