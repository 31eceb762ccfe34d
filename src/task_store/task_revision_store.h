#pragma once
// Looking up a saved task revision within one project (workspace key). This
// program only reads revisions; the desktop application writes them.

#include <string>
#include <string_view>

#include "task_store/task_revision.h"
#include "base/result.h"

namespace qh {

struct TaskStore;

// The revision as one JSON text built by SQLite, members in record order
// with the config embedded as JSON. A revision of another workspace, like a
// missing one, is the store's no-row error; a config that is not JSON is
// SQLite's error.
Result<std::string> task_revision_snapshot_load(TaskStore& store, std::string_view revision_id,
                                                std::string_view workspace);
// Decodes such a text (one value, white space may follow).
Result<TaskRevision> task_revision_decode(std::string_view text);
// The revision with its config decoded; "Task revision not found in this
// project" when the workspace has no such revision; a column of the wrong
// type or an undecodable config is a conversion error of that column.
Result<TaskRevision> task_revision_find_in_workspace(TaskStore& store, std::string_view workspace,
                                                     std::string_view revision_id);

}  // namespace qh
