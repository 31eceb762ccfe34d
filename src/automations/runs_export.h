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
#include "core/env.h"
#include "handoff/export_target.h"

namespace qh {

struct TaskStore;

// Where an export goes (its folder, opened following links on the way, and
// its name there), and the data home it must leave alone.
struct RunsExportTarget {
  ExportTarget at;
  std::filesystem::path data_home;
};

// Opens the folder of `target` (a relative one from the working directory,
// by one walk from the root along the directory's physical path, and
// judged from the $PWD of `env` too: open_export_target) and refuses a
// target whose name the export may not take, before anything is created: the task store's own files
// (tasks.sqlite3 and its -journal, -wal and -shm: "Refusing to export over
// the task store's own file <path>; choose another path"), anything else in
// the data home, a second name (a hard link) of any of those, anything in
// any workspace's `.quillhart` folder (its live ledger or its lock among
// them, and the archived ledger exports, `ledger-export-*.jsonl`, that the
// ledger still looks receipts up in; a folder reached through an entry
// named `.quillhart` counts, and so does one reached through a link below
// such a folder or below the data home), the name `.quillhart` itself, or
// the data home's own path in any spelling, there or not yet ("Refusing to
// export over <path>: it is <what>; choose another path"). Any other target that is there and is not a regular file
// with a single name (a folder, a FIFO, a device, a second name of any
// file) is refused as well ("Refusing to export over <path>: it is not a
// regular file with a single name; choose another path"). A link at the
// target's name is judged by what it leads to, and then refused ("Could not
// create <path>" with the system's error for a link), as is a file the user
// may not write ("Could not create <path>: Permission denied", or
// "Operation not permitted" for an immutable file). A folder that cannot be
// opened: "Could not create <path>" with the system error, or "the path
// changed while it was being opened".
Result<RunsExportTarget> open_runs_export_target(const std::filesystem::path& target,
                                                 const std::filesystem::path& data_home, const EnvLookup& env);

// Writes the workspace's runs to `target` and returns how many. They are
// written to a new private file (0600) in the target's folder, flushed, and
// renamed over the target's name, so that nothing that stands at that name
// is ever written through it and a reader never sees a part of an export.
// The target is judged again, as above, just before the rename, however
// things came to be there since it was opened; a refused or failed export
// leaves nothing behind. No runs: "No automation runs recorded for this
// workspace yet" and no file; a record that does not decode fails before
// anything is written; "Could not create <path>" (the new file) and "Could
// not write <path>" with the system error.
Result<size_t> export_workspace_runs(TaskStore& store, std::string_view workspace, const RunsExportTarget& target);

}  // namespace qh
