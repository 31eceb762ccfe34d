#pragma once
// One planned task carried out away from the user's checkout: a worktree on
// a new branch, the coding agent run there unattended, one test (and one
// retry when it fails), a commit, a ledger receipt and the brain's proposed
// facts for project memory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dot/plan/brain.h"
#include "dot/task_records.h"

namespace qh {

// Limits of the run's own steps; the agent and the test keep their runners'.
struct WorktreeRunLimits {
  std::chrono::seconds agent{1800};
  std::chrono::seconds test{900};
};

// "dot: {task}" with the task trimmed and cut at 60 bytes.
std::string dot_request_text(std::string_view task);
// "quillhart/chat/" and the first group of the work id.
std::string dot_branch_name(std::string_view work_id);
// The prompt that asks the brain for facts after a task.
std::string dot_fact_proposal_prompt(std::string_view task, std::string_view agent_report, std::string_view memory);
// The prompt of the second agent run after a failed test.
std::string dot_retry_prompt(std::string_view prompt, std::string_view test_command, std::string_view failure_tail);

// Runs the task in a fresh worktree of `project` and fills the report's
// outcome. The worktree and its branch stay for the user to review.
Result<Report> run_dot_task_in_worktree(const std::filesystem::path& data_home, Report report,
                                        const std::filesystem::path& agent_program, const BrainChoice& brain,
                                        const std::filesystem::path& project, const WorktreeRunLimits& limits = {});

}  // namespace qh
