#pragma once
// Checking that a recorded task worktree is still what it was, and showing
// its changes since the task began.

#include <string>

#include "base/result.h"
#include "task_worktrees/task_worktree.h"

namespace qh {

// The report of branch, starting commit, current status and diff; refused
// when the checkout moved, changed repository, branch or lock state.
Result<std::string> task_worktree_diff(const TaskWorktree& record);

}  // namespace qh
