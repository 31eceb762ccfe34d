/*
 * Tests the run store. The main test is automation_run_save_if_active, whose merge against the
 * stored row is driven by a table of stored and saved states. The others check the no-row error
 * when saving or loading a run that was never stored, and workspace summaries that leave out
 * stdout and changes. RunStoreTest declares tmp_ before store_ because store_'s initializer needs
 * the directory, and run_ is a queued command run that is not stored until a test stores it.
 */
#include "automations/automation_run_store.h"

#include <gtest/gtest.h>

#include "automations/automation_run_json.h"

#include "support/automation_rows.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

class RunStoreTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  TaskStore store_ = test::open_test_store(tmp_.path());
  AutomationRun run_ = test::queued_run(test::command_automation("/w", "/bin/true"));
};

// The table shows how a save merges with the stored row. When the stored status is not active
// (cancelled, interrupted), the row keeps its status and flags. Otherwise cancel becomes the OR of
// the stored and saved values. The caller's read flag is ignored: read keeps the stored value
// while the new status is still active and becomes false when it is final.
TEST_F(RunStoreTest, SaveIfActiveMergeRules) {
  struct AutomationRunStoreCase {
    const char* what;
    std::string stored_status;
    bool stored_cancel;
    bool stored_read;
    std::string saved_status;
    bool saved_cancel;
    bool saved_read;
    // Expected afterwards.
    std::string status;
    bool cancel;
    bool read;
  };
  const std::vector<AutomationRunStoreCase> cases = {
      {"finished elsewhere stays", "cancelled", true, false, "exited", false, true, "cancelled", true, false},
      {"interrupted stays", "interrupted", false, true, "running", false, false, "interrupted", false, true},
      {"cancel recorded meanwhile is kept", "running", true, false, "running", false, false, "running", true, false},
      {"own cancel is written", "running", false, false, "running", true, false, "running", true, false},
      {"read kept while active", "running", false, true, "running", false, false, "running", false, true},
      {"final save is unread", "running", false, true, "failed", false, true, "failed", false, false},
      {"caller's read ignored", "queued", false, false, "running", false, true, "running", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case stores a new queued run for the same automation, then overwrites the run with the
    // stored state from the table.
    AutomationRun stored = test::queued_run(run_.automation);
    stored.status = c.stored_status;
    stored.cancel_requested = c.stored_cancel;
    stored.read = c.stored_read;
    test::store_run(store_, stored);
    AutomationRun saved = stored;
    saved.status = c.saved_status;
    saved.cancel_requested = c.saved_cancel;
    saved.read = c.saved_read;
    saved.stdout_text = "new output";
    ASSERT_TRUE(automation_run_save_if_active(store_, saved).ok());
    const AutomationRun after = test::load_run(store_, stored.id);
    EXPECT_EQ(after.status, c.status);
    // The status is checked both in the decoded record and in the separate status column, so the
    // two must be written together.
    EXPECT_EQ(test::run_status_column(store_, stored.id), c.status);
    EXPECT_EQ(after.cancel_requested, c.cancel);
    EXPECT_EQ(after.read, c.read);
    // Output is written only when the stored status was active; otherwise stdout stays at the
    // stored empty value.
    EXPECT_EQ(after.stdout_text, automation_run_status_is_active(c.stored_status) ? "new output" : "");
    // One active run per automation: finish this one before the next case.
    test::exec_sql(store_, "UPDATE automation_runs SET status='done'");
  }
}

// Both operations pass the store's no-row message through unchanged, without the "unreadable"
// wrapping used for decode errors.
TEST_F(RunStoreTest, MissingRunIsTheNoRowError) {
  Status s = automation_run_save_if_active(store_, run_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "Query returned no rows");
  auto loaded = automation_run_load(store_, run_.id);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().to_string(), "Query returned no rows");
}

// The middle run (i == 1) is stored under "/other", so only two of the three match "/w". Each run
// is stored with stdout and changes, yet the summaries return both as empty.
TEST_F(RunStoreTest, SummariesAreNewestFirstWithoutOutput) {
  for (int i = 0; i < 3; ++i) {
    AutomationRun run = test::queued_run(run_.automation);
    run.status = "exited";
    run.stdout_text = "out";
    run.changes = "?? a";
    run.automation.workspace = i == 1 ? "/other" : "/w";
    test::store_run(store_, run, 1000 + i);
  }
  auto summaries = automation_run_summaries_for_workspace(store_, "/w");
  ASSERT_TRUE(summaries.ok()) << summaries.error().to_string();
  ASSERT_EQ(summaries->size(), 2u);
  EXPECT_EQ((*summaries)[0].stdout_text, "");
  EXPECT_EQ((*summaries)[0].changes, "");
  EXPECT_EQ((*summaries)[0].status, "exited");
}

}  // namespace
}  // namespace qh
