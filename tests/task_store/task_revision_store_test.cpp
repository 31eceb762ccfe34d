#include "task_store/task_revision_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "task_store/task_revision_json.h"
#include "json/writer.h"
#include "support/automation_rows.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

TaskRevision sample_revision() {
  TaskRevision r;
  r.task_id = "task-1";
  r.revision_id = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  r.version = 4;
  r.created_at = 1700000000123;
  r.config.name = "Docs";
  r.config.agent = AgentKind::Codex;
  r.config.instructions = "Keep it short.";
  return r;
}

std::string revision_text(const TaskRevision& r) {
  JsonWriter w;
  task_revision_write(w, r);
  return std::move(w).finish().value();
}

TEST(TaskRevisionJson, EmptyListsRoundTrip) {
  const std::string text = revision_text(sample_revision());
  EXPECT_NE(text.find(R"("files":[],"skills":[])"), std::string::npos) << text;
  auto back = task_revision_decode(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(revision_text(*back), text);
}

TEST(TaskRevisionJson, ReaderRules) {
  const std::string config_head = R"({"taskId":"t","revisionId":"r","version":1,"createdAt":2,"config":{)";
  struct TaskRevisionStoreCase {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::vector<TaskRevisionStoreCase> cases = {
      {config_head + R"("name":"n","agent":"claude","instructions":"i","files":[]}})", ""},
      {config_head + R"("name":"n","agent":"claude","instructions":"i","files":[],"model":"x"}})",
       "unknown field `model`"},
      {config_head + R"("name":"n","agent":"Claude","instructions":"i","files":[]}})",
       "unknown variant `Claude`, expected one of `claude`, `codex`"},
      {config_head + R"("name":"n","agent":"claude","instructions":"i","files":[],"skills":[{"id":"s","name":"n",)"
                     R"("path":"/p","x":1}]}})",
       "unknown field `x`"},
      {config_head + R"("name":"n","agent":"claude","instructions":"i","files":[],"skills":[{"id":"s","name":"n"}]}})",
       "missing field `path`"},
      {config_head + R"("name":"n","agent":"claude","instructions":"i","files":[]},"extra":true})", ""},
      {config_head + R"("name":"n","agent":"claude","instructions":"i","files":[]}}   )" "\n", ""},
      {config_head + R"("name":"n","agent":"claude","instructions":"i","files":[]}}x)", "trailing characters"},
      {R"({"taskId":"t","revisionId":"r","version":1.5,"createdAt":2,"config":{}})", "expected i64"},
  };
  for (const auto& c : cases) {
    auto r = task_revision_decode(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
      if (r.ok()) {
        EXPECT_TRUE(r->config.skills.empty());
      }
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
      EXPECT_NE(r.error().to_string().find(" at line 1 column "), std::string::npos) << r.error().to_string();
    }
  }
}

class TaskRevisionStoreTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  TaskStore store_ = test::open_test_store(tmp_.path());
};

TEST_F(TaskRevisionStoreTest, SnapshotAndFindWithinTheWorkspace) {
  TaskRevision r = sample_revision();
  r.config.files = {"README.md"};
  r.config.skills = {{"s1", "lint", "/w/skills/lint"}};
  test::store_revision(store_, "/w", r);

  auto snapshot = task_revision_snapshot_load(store_, r.revision_id, "/w");
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().to_string();
  EXPECT_EQ(*snapshot, revision_text(r));
  auto decoded = task_revision_decode(*snapshot);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(revision_text(*decoded), revision_text(r));

  auto found = task_revision_find_in_workspace(store_, "/w", r.revision_id);
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_EQ(revision_text(*found), revision_text(r));

  auto other = task_revision_snapshot_load(store_, r.revision_id, "/other");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().to_string(), "Query returned no rows");
  auto not_found = task_revision_find_in_workspace(store_, "/other", r.revision_id);
  ASSERT_FALSE(not_found.ok());
  EXPECT_EQ(not_found.error().to_string(), "Task revision not found in this project");
}

TEST_F(TaskRevisionStoreTest, ConfigWithTrailingTextIsAConversionErrorOfItsColumn) {
  TaskRevision r = sample_revision();
  test::store_revision(store_, "/w", r);
  test::exec_sql(store_, "UPDATE task_revisions SET config=config||'   \n'");
  EXPECT_TRUE(task_revision_find_in_workspace(store_, "/w", r.revision_id).ok());
  test::exec_sql(store_, "UPDATE task_revisions SET config=config||'x'");
  auto bad = task_revision_find_in_workspace(store_, "/w", r.revision_id);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().to_string().find("Conversion error from type Text at index: 4: trailing characters at line"),
            std::string::npos)
      << bad.error().to_string();
  // SQLite itself refuses the broken config when it builds the snapshot.
  EXPECT_FALSE(task_revision_snapshot_load(store_, r.revision_id, "/w").ok());
}

}  // namespace
}  // namespace qh
