#pragma once
// Plays the scheduler and the desktop application for automation tests:
// definitions, task revisions, queued runs and GitHub events written into a
// task store the way those writers leave them, and the rows read back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "automations/automation_records.h"
#include "task_store/task_store.h"

namespace qh::test {

inline constexpr const char* kTestOwner = "3c0e8a9e-5f7b-4d6a-9c1e-2b3a4d5e6f70";

// An open connection; fails the test (by exception) when it cannot open.
TaskStore open_test_store(const std::filesystem::path& store_dir);

// A definition of `workspace` running `program` with `args`, due hourly
// from 2024, in a new worktree kept always.
Automation command_automation(const std::filesystem::path& workspace, std::string program,
                              std::vector<std::string> args = {});

// Inserts (or replaces) the automation's row; `enabled` from its config.
void store_automation(TaskStore& store, const Automation& automation);
// Inserts a task and its revision for `workspace`.
void store_revision(TaskStore& store, const std::string& workspace, const TaskRevision& revision);
// Names `owner` as the scheduler that owns queued work (nothing: none).
void set_scheduler_owner(TaskStore& store, std::optional<std::string> owner);

// A queued run of the automation (trigger "manual"), as queueing writes it.
AutomationRun queued_run(const Automation& automation, std::string id = "");
// Inserts the automation (when missing) and the run's row.
void store_run(TaskStore& store, const AutomationRun& run, int64_t created_at = 1700000000000);
// The run as stored, and its status column.
AutomationRun load_run(TaskStore& store, const std::string& id);
std::string run_status_column(TaskStore& store, const std::string& id);

// Runs SQL that returns nothing; fails the test (by exception) otherwise.
void exec_sql(TaskStore& store, const std::string& sql);

}  // namespace qh::test
