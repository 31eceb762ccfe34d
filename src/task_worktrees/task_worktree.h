#pragma once
// A task worktree: a git worktree on a branch of its own in which an agent
// carries out one task away from the user's checkout. Stored whole as JSON
// in `task_worktrees.record`, with four columns copied out for lookups.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

class Statement;
struct TaskStore;

struct TaskWorktree {
  std::string id;
  std::filesystem::path workspace;  // the project checkout it belongs to
  std::string source_revision_id;
  std::optional<std::string> revision_id;
  std::string request;
  std::optional<std::filesystem::path> worktree;  // absent until the checkout exists
  std::string branch;
  std::string base_head;  // full commit id the branch started from
  std::string status;     // preparing, ready, failed or archived
  std::optional<std::string> error;
  uint64_t created_at = 0;  // Unix milliseconds

  bool operator==(const TaskWorktree&) const = default;
};

// The compact JSON form: every member in declared order, absent ones null.
Result<std::string> task_worktree_to_json(const TaskWorktree& record);
// Reads the JSON form (members in any order, unknown members ignored).
Result<TaskWorktree> task_worktree_parse_json(std::string_view text);
// Reads the next row of a query whose first column is the record: the
// record, nothing when the rows are exhausted, or an error.
Result<std::optional<TaskWorktree>> task_worktree_from_json(Statement& rows);

// Inserts the record, or replaces the stored one with the same id.
Status task_worktree_upsert(TaskStore& store, const TaskWorktree& record);

}  // namespace qh
