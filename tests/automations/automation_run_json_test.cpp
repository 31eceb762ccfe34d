/*
 * Tests the JSON record of an automation run and how the store reads and writes it. A fully
 * populated run must survive a text round trip, and a fresh run must write nulls and empty output.
 * A table of edits checks which variations the reader accepts, requiring automation_run_check_json
 * to agree with automation_run_from_json message for message. Two store tests show that an unknown
 * member disappears on the next save and that load errors name the run.
 */
#include "automations/automation_run_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "automations/automation_run_store.h"
#include "store/statement.h"
#include "support/automation_rows.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using nlohmann::json;

// Every optional member is filled, including extremes: missed_count at UINT64_MAX, a negative exit
// code, non-ASCII stdout, a trailing newline in stderr, and a trigger event. The run starts from
// test::queued_run with a fixed id.
AutomationRun full_run() {
  AutomationRun run = test::queued_run(test::command_automation("/w", "/bin/true"), "0b7d1e5e-3f1a-4c2b-9a6e-2f4d8c1b7a90");
  TaskRevision rev;
  rev.task_id = "t";
  rev.revision_id = "r";
  rev.config.name = "n";
  rev.config.skills = {{"s", "lint", "/w/s"}};
  run.revision = rev;
  run.missed_count = UINT64_MAX;
  run.status = "failed";
  run.started_at = 1;
  run.finished_at = 2;
  run.exit_code = -1;
  run.error = "boom";
  run.stdout_text = "out \xE2\x9C\x93";
  run.stderr_text = "err\n";
  run.worktree = "/d/automation-worktrees/x";
  run.branch = "quillhart/automation/x";
  run.base_head = "abc";
  run.changes = "?? a";
  run.changes_truncated = true;
  run.read = true;
  run.cancel_requested = true;
  GithubEvent e;
  e.key = "acme/w:3:5";
  e.repository = "Acme/W";
  e.number = 3;
  e.labels = {"bug"};
  run.trigger_event = e;
  return run;
}

// automation_run_to_json appends to the string it is given, so a fresh empty string is passed each
// time.
std::string text_of(const AutomationRun& run) {
  std::string out;
  automation_run_to_json(run, out);
  return out;
}

// The texts are compared rather than the structs, so every member the writer emits takes part in
// the check.
TEST(AutomationRunJson, RoundTripsEveryMember) {
  const AutomationRun run = full_run();
  auto back = automation_run_from_json(text_of(run));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(text_of(*back), text_of(run));
}

// A single substring check pins both the values and the adjacency of the members from status
// through stderr.
TEST(AutomationRunJson, FreshRunStartsWithNullsAndEmptyOutput) {
  const std::string text = text_of(test::queued_run(test::command_automation("/w", "/bin/true")));
  EXPECT_NE(text.find(R"("status":"queued","startedAt":null,"finishedAt":null,"exitCode":null,"error":null,)"
                      R"("stdout":"","stderr":"",)"),
            std::string::npos)
      << text;
}

TEST(AutomationRunJson, ReaderRules) {
  const json base = json::parse(text_of(full_run()));
  struct AutomationRunJsonCase {
    const char* what;
    std::function<void(json&)> change;
    std::string error;  // empty: accepted
  };
  const std::vector<AutomationRunJsonCase> cases = {
      {"optional members absent",
       [](json& j) {
         // Removing optional members is accepted. In contrast, removing stdout or setting it to
         // null is refused, so stdout is required and must be a string.
         for (const char* k : {"revision", "triggerEvent", "error", "startedAt", "exitCode", "worktree"}) j.erase(k);
       },
       ""},
      {"extra member", [](json& j) { j["note"] = "x"; }, ""},
      {"read missing", [](json& j) { j.erase("read"); }, "missing field `read`"},
      {"exit code too large", [](json& j) { j["exitCode"] = 2147483648ll; }, "expected i32 for field `exitCode`"},
      {"exit code -1", [](json& j) { j["exitCode"] = -1; }, ""},
      {"missed count negative", [](json& j) { j["missedCount"] = -1; }, "expected u64 for field `missedCount`"},
      {"stdout null", [](json& j) { j["stdout"] = nullptr; }, "expected a string for field `stdout`"},
      {"stdout missing", [](json& j) { j.erase("stdout"); }, "missing field `stdout`"},
      {"stdout escapes", [](json& j) { j["stdout"] = "a\"b\\c\n\u0001"; }, ""},
      {"bad nested event", [](json& j) { j["triggerEvent"].erase("bodyTruncated"); }, "missing field `bodyTruncated`"},
      {"bad nested revision", [](json& j) { j["revision"]["config"]["agent"] = "Claude"; }, "unknown variant `Claude`"},
      {"bad nested config", [](json& j) { j["automation"]["config"]["x"] = 1; }, "unknown field `x`"},
  };
  for (const auto& c : cases) {
    json j = base;
    c.change(j);
    // Both functions get the same dumped text, so their results can be compared exactly.
    auto r = automation_run_from_json(j.dump());
    // The check that keeps nothing agrees with the reader, message for message.
    auto checked = automation_run_check_json(j.dump());
    EXPECT_EQ(checked.ok(), r.ok()) << c.what;
    if (!checked.ok() && !r.ok()) {
      EXPECT_EQ(checked.error().to_string(), r.error().to_string());
    }
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
      if (r.ok()) {
        // For accepted cases, the decoded stdout must equal the edited value exactly, including
        // the quote, backslash, newline and U+0001 from the escapes case.
        EXPECT_EQ(r.value().stdout_text, j["stdout"].get<std::string>()) << c.what;
      }
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.what << ": " << r.error().to_string();
      EXPECT_NE(r.error().to_string().find(" at line 1 column "), std::string::npos) << r.error().to_string();
    }
  }
}

// The record is edited in SQL to gain a member the struct does not have. The run is then saved
// while the stored status is still active. The saved record is rebuilt from the struct, so the
// extra member does not survive.
TEST(AutomationRunJson, ExtraMemberIsGoneAfterTheNextSave) {
  test::TempDir tmp;
  TaskStore store = test::open_test_store(tmp.path());
  AutomationRun run = test::queued_run(test::command_automation("/w", "/bin/true"));
  test::store_run(store, run);
  test::exec_sql(store, "UPDATE automation_runs SET record=json_set(record,'$.note','x')");
  run.status = "running";
  ASSERT_TRUE(automation_run_save_if_active(store, run).ok());
  auto stmt = Statement::prepare(store.get(), "SELECT record FROM automation_runs");
  ASSERT_TRUE(*stmt->step());
  EXPECT_FALSE(json::parse(stmt->column_text(0)).contains("note"));
}

// Removing `read` in SQL makes the load fail. The error names the run and reports a conversion of
// the Text value at column index 0.
TEST(AutomationRunJson, ColumnOfAnotherTypeOrUndecodableRecordNamesTheRun) {
  test::TempDir tmp;
  TaskStore store = test::open_test_store(tmp.path());
  AutomationRun run = test::queued_run(test::command_automation("/w", "/bin/true"));
  test::store_run(store, run);
  test::exec_sql(store, "UPDATE automation_runs SET record=json_remove(record,'$.read')");
  auto missing = automation_run_load(store, run.id);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("Automation run " + run.id +
                                             " is unreadable: Conversion error from type Text at index: 0: missing "
                                             "field `read` at line 1 column "),
            std::string::npos)
      << missing.error().to_string();
  // The column's text affinity turns a number into text; a blob stays what it is.
  test::exec_sql(store, "UPDATE automation_runs SET record=x'7b7d'");
  // Storing the record as a blob makes the load fail on the column type itself, before any JSON is
  // parsed.
  auto blob = automation_run_load(store, run.id);
  ASSERT_FALSE(blob.ok());
  EXPECT_NE(blob.error().to_string().find("Invalid column type Blob at index: 0, name: record"), std::string::npos)
      << blob.error().to_string();
}

}  // namespace
}  // namespace qh
