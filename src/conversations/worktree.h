#pragma once
// Each conversation works in a git worktree of its own, on a branch named
// after it, in a private directory beside the task store, so the agent
// never edits the user's checkout. Created at the first turn, verified
// before every later turn and before the change inspection.

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "task_store/task_revision.h"
#include "base/result.h"
#include "conversations/conversation.h"

namespace qh {

struct TaskStore;

// "quillhart/conversation/<id>".
std::string conversation_branch_name(std::string_view id);

// <canonical root>/conversation-worktrees/<id>. Errors: "Invalid conversation
// ID" for an id that is not a UUID; the resolution error of the root.
Result<std::filesystem::path> conversation_worktree_path(const std::filesystem::path& root, std::string_view id);

// Creates the worktree of a record that has none, from the project's HEAD,
// saving the record with "worktree", "branch" and "baseHead" before git
// runs. When git fails and nothing exists at the path, the three members
// are cleared and saved again, so the next turn can try afresh. `project`
// is the canonical project folder.
Result<std::filesystem::path> conversation_worktree_create(Conversation& c, const std::filesystem::path& project,
                                                           const std::filesystem::path& store_dir, TaskStore& store,
                                                           const std::atomic<bool>& stop);

// Checks that the record's worktree is still where it must be (under the
// store directory, or under an imported conversation's recorded root), is
// no symbolic link and is a directory. Opens a connection of its own.
Result<std::filesystem::path> conversation_worktree_verify(const std::filesystem::path& store_dir,
                                                           const Conversation& c);

// A copy of the revision whose skills inside the project point at the same
// files in the worktree; each such file must exist there.
Result<TaskRevision> conversation_reroot_skills(const TaskRevision& revision, const std::filesystem::path& project,
                                                const std::filesystem::path& worktree);

}  // namespace qh
