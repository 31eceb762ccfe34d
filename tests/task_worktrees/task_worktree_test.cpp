/*
 * Exercises the task worktree record in two forms: JSON text, written with camelCase members in a
 * fixed order and read back in any order, and a row in the task_worktrees table of a task store.
 * The JSON tests check round trips and the exact error prefixes for missing, repeated, mistyped
 * and trailing input. The table tests open a store in a temporary directory, write with
 * task_worktree_upsert and read back with task_worktree_from_json, which steps a prepared
 * statement one row per call.
 */
#include "task_worktrees/task_worktree.h"

#include <gtest/gtest.h>

#include "store/statement.h"
#include "support/temp_dir.h"
#include "task_store/task_store.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// revision_id, worktree and error keep their defaults, which are written as null, while
// source_revision_id is an empty string and is written as "".
TaskWorktree sample() {
  TaskWorktree r;
  r.id = "0b7f2c1e-4a2d-4e7b-9f00-000000000001";
  r.workspace = "/repo";
  r.source_revision_id = "";
  r.request = "fix the \"build\"";
  r.branch = "quillhart/task-1";
  r.base_head = std::string(40, 'a');
  r.status = "preparing";
  r.created_at = 1700000000123;
  return r;
}

TEST(TaskWorktreeJson, WritesEveryMemberInOrder) {
  auto json = task_worktree_to_json(sample());
  ASSERT_TRUE(json.ok()) << json.error().to_string();
  EXPECT_EQ(*json,
            "{\"id\":\"0b7f2c1e-4a2d-4e7b-9f00-000000000001\",\"workspace\":\"/repo\",\"sourceRevisionId\":\"\","
            "\"revisionId\":null,\"request\":\"fix the \\\"build\\\"\",\"worktree\":null,\"branch\":\"quillhart/task-1\","
            "\"baseHead\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"status\":\"preparing\",\"error\":null,"
            "\"createdAt\":1700000000123}");
  // Reading the written text must give a record equal to the original, so writer and reader agree
  // on every member.
  auto back = task_worktree_parse_json(*json);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, sample());

  TaskWorktree full = sample();
  full.revision_id = "rev";
  full.worktree = "/wt/x";
  full.error = "oops";
  full.status = "failed";
  auto again = task_worktree_parse_json(task_worktree_to_json(full).value());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, full);
}

// Members arrive shuffled, with surrounding whitespace and an unknown "note" array that is
// skipped; the three null members are absent and still read as unset.
TEST(TaskWorktreeJson, ReadsAnyOrderAndIgnoresUnknownMembers) {
  auto r = task_worktree_parse_json(
      " {\"createdAt\":1700000000123,\"status\":\"preparing\",\"baseHead\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\","
      "\"branch\":\"quillhart/task-1\",\"request\":\"fix the \\\"build\\\"\",\"note\":[1,2],"
      "\"sourceRevisionId\":\"\",\"workspace\":\"/repo\",\"id\":\"0b7f2c1e-4a2d-4e7b-9f00-000000000001\"} ");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, sample());
}

TEST(TaskWorktreeJson, RefusesMalformedRecords) {
  std::string good = task_worktree_to_json(sample()).value();
  // Cuts the first occurrence of a member with its comma out of the valid text, failing the
  // expectation if it is not there.
  auto without = [&](const std::string& member_and_value) {
    std::string s = good;
    auto pos = s.find(member_and_value);
    EXPECT_NE(pos, std::string::npos) << member_and_value;
    s.erase(pos, member_and_value.size());
    return s;
  };
  struct TaskWorktreeCase {
    std::string text;
    std::string message_start;
  };
  const TaskWorktreeCase cases[] = {
      {without("\"baseHead\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\","), "missing field `baseHead`"},
      {"{\"status\":\"a\"," + good.substr(1), "duplicate field `status`"},
      {without(",\"createdAt\":1700000000123") + "", "missing field `createdAt`"},
      {good.substr(0, good.size() - 14) + "-1}", "invalid value: integer `-1`"},
      {good.substr(0, good.size() - 14) + "1.5}", "invalid type: floating point `1.5`"},
      {"[1]", "invalid type: sequence, expected struct TaskWorktree"},
      {"{\"id\":\"x\",\"workspace\":5}", "invalid type: integer `5`, expected path string"},
      {good + good, ""},
  };
  for (const auto& c : cases) {
    auto r = task_worktree_parse_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string().rfind(c.message_start, 0), 0u) << c.text << " -> " << r.error().to_string();
  }
}

TEST(TaskWorktreeJson, PathsMustBeUtf8) {
  TaskWorktree r = sample();
  r.worktree = fs::path("/wt/\xff");
  auto json = task_worktree_to_json(r);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().message(), "path contains invalid UTF-8 characters");
}

class TaskWorktreeTable : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = task_store_open_at(t.path() / "tasks");
    ASSERT_TRUE(s.ok());
    store = std::move(*s);
  }
  // Matches rows by either column, newest rowid first, until the reader returns an empty optional
  // at the end of rows or an error.
  std::vector<TaskWorktree> lookup(const std::string& path) {
    auto stmt = Statement::prepare(store.get(),
                                   "SELECT record FROM task_worktrees WHERE workspace=?1 OR worktree=?1 ORDER BY rowid DESC");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_text(1, path).ok());
    std::vector<TaskWorktree> out;
    while (true) {
      auto next = task_worktree_from_json(*stmt);
      EXPECT_TRUE(next.ok()) << next.error().to_string();
      if (!next.ok() || !*next) break;
      out.push_back(**next);
    }
    return out;
  }
  TempDir t;
  TaskStore store;
};

// Upsert is keyed by id: later writes replace the row, one row remains, and the workspace and
// worktree columns are rewritten to follow the record.
TEST_F(TaskWorktreeTable, UpsertCreatesTheTableAndReplacesByIdentity) {
  TaskWorktree r = sample();
  ASSERT_TRUE(task_worktree_upsert(store, r).ok());
  EXPECT_EQ(lookup("/repo"), std::vector<TaskWorktree>{r});

  r.status = "ready";
  r.worktree = "/wt/one";
  ASSERT_TRUE(task_worktree_upsert(store, r).ok());
  EXPECT_EQ(lookup("/wt/one"), std::vector<TaskWorktree>{r});
  EXPECT_EQ(lookup("/repo"), std::vector<TaskWorktree>{r});

  // Moved to another workspace: the lookup columns follow the record.
  r.workspace = "/other";
  ASSERT_TRUE(task_worktree_upsert(store, r).ok());
  EXPECT_EQ(lookup("/other"), std::vector<TaskWorktree>{r});
  EXPECT_TRUE(lookup("/repo").empty());

  auto count = Statement::prepare(store.get(), "SELECT COUNT(*) FROM task_worktrees");
  ASSERT_TRUE(count->step().value());
  EXPECT_EQ(count->column_int64(0), 1);
}

// The record is serialized before anything is written, so a path that fails the UTF-8 check leaves
// the table empty.
TEST_F(TaskWorktreeTable, NothingIsWrittenForAnUnwritableRecord) {
  TaskWorktree r = sample();
  r.workspace = fs::path("/repo\xfe");
  auto st = task_worktree_upsert(store, r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "path contains invalid UTF-8 characters");
  auto count = Statement::prepare(store.get(), "SELECT COUNT(*) FROM task_worktrees");
  ASSERT_TRUE(count->step().value());
  EXPECT_EQ(count->column_int64(0), 0);
}

TEST_F(TaskWorktreeTable, ARecordColumnThatIsNotTextIsAnError) {
  ASSERT_TRUE(task_worktrees_create_table(store.get()).ok());
  // The record column gets a one-byte blob instead of text, and reading must fail with a message
  // naming the blob type.
  ASSERT_TRUE(sqlite_exec(store.get(), "INSERT INTO task_worktrees VALUES('x','/w',NULL,'ready',X'00')").ok());
  auto stmt = Statement::prepare(store.get(), "SELECT record FROM task_worktrees");
  auto r = task_worktree_from_json(*stmt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("Blob"), std::string::npos);
}

}  // namespace
}  // namespace qh
