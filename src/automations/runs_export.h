#pragma once
// `automation runs export PATH`: every run of a project, oldest first, as
// JSON Lines. Runs carry megabytes of output, so they are streamed: a first
// pass checks that every record decodes, a second writes them one at a
// time, both in one read snapshot of the store.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/unique_fd.h"

namespace qh {

struct TaskStore;

// Where an export goes: the folder that holds it, opened following links on
// the way, and the file's name in it.
struct RunsExportTarget {
  std::filesystem::path path;  // as given
  UniqueFd dir;
  std::string name;
  std::filesystem::path data_home;
};

// Opens the folder of `target` and refuses a target that is a file the
// program keeps, before anything is created: the task store's own files
// (tasks.sqlite3 and its -journal, -wal and -shm: "Refusing to export over
// the task store's own file <path>; choose another path"), anything else in
// the data home, a second name (a hard link) of any of those, any
// workspace's live ledger or its lock, or the data home's own path, there
// or not yet ("Refusing to export over <path>: it is <what>; choose another
// path"). Any other target that is there and is not a regular file with a
// single name is refused as well ("Refusing to export over <path>: it is
// not a regular file with a single name; choose another path"), so that no
// second name of a live ledger or of a file in a checkout is written
// through. A link at the target's name is judged by what it leads to. A
// folder that cannot be opened: "Could not create <path>" with the system
// error.
Result<RunsExportTarget> open_runs_export_target(const std::filesystem::path& target,
                                                 const std::filesystem::path& data_home);

// Writes the workspace's runs to `target` and returns how many. The file is
// a private one (0600, never through a link), and the opened file is judged
// again before anything about it changes (its content, size or mode): a
// second name of a file of the data home, any other second name and a file
// that is not regular are refused as above, however they came to be there
// since the target was opened. No runs: "No automation runs recorded for
// this workspace yet" and no file; a record that does not decode fails
// before the file is made; "Could not create <path>" with the system error.
Result<size_t> export_workspace_runs(TaskStore& store, std::string_view workspace, const RunsExportTarget& target);

}  // namespace qh
