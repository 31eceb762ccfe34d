#pragma once
// `automation runs export PATH`: every run of a project, oldest first, as
// JSON Lines. Runs carry megabytes of output, so they are streamed: a first
// pass checks that every record decodes, a second writes them one at a
// time, both in one read snapshot of the store.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace qh {

struct TaskStore;

// Refuses a target that is, or leads by a link to, the task store's
// database or one of its journal files (tasks.sqlite3 and its -journal,
// -wal and -shm): truncating it would lose every automation and run. Looks
// at the names and, for a target that exists, at the file itself (so a hard
// link is caught too). Opens nothing for writing.
Status refuse_task_store_target(const std::filesystem::path& target, const std::filesystem::path& store_dir);

// Writes the workspace's runs to `target` (created or truncated, default
// permissions) and returns how many. No runs: "No automation runs recorded
// for this workspace yet" and no file; a record that does not decode fails
// before the file is made; "Could not create <path>" with the system error.
Result<size_t> export_workspace_runs(TaskStore& store, std::string_view workspace,
                                     const std::filesystem::path& target);

}  // namespace qh
