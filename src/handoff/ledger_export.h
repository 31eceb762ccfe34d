#pragma once
// `ledger export PATH`: the workspace's receipts copied to a file of the
// user's, as JSON lines, newest first. The target is opened and judged
// before anything is written, and judged again just before its name is
// taken (export_target.h).

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/env.h"
#include "handoff/export_target.h"
#include "handoff/ledger.h"

namespace qh {

// Where a ledger export goes, and what its refusals name.
struct LedgerExportTarget {
  ExportTarget at;
  std::string typed;                // the path as the user typed it
  std::filesystem::path cwd;        // the workspace the export is run in
  std::filesystem::path data_home;  // the data home it must leave alone
};

// Opens the folder of `typed` (relative to `cwd` unless absolute, and then
// judged from the $PWD of `env` too: open_export_target), following links on the way,
// flushes it once, so that a folder that cannot be flushed fails the export
// before a byte of it is written, and refuses a target whose name the
// export may not take before anything is made in its folder. Every
// message names the target as typed: "could not create export <typed>"
// with the system's error (a folder that cannot be opened, a link, a folder
// or no name at all, a file the user may not write: "Permission denied" or,
// for an immutable file, "Operation not permitted") or "the path changed
// while it was being opened", "... Ledger file must be regular and not
// hard-linked" (a FIFO, a device, a second name), "could not persist ledger
// directory <dir>", "cannot export the ledger onto itself: <typed> is the
// workspace's live ledger" and "cannot export the ledger onto <typed>: it is
// <what>" for any other file the program keeps (the name `.quillhart`
// among them).
Result<LedgerExportTarget> open_ledger_export_target(const std::string& typed, const std::filesystem::path& cwd,
                                                     const std::filesystem::path& data_home, const EnvLookup& env);

// Writes `entries` to a new private file (0600) in the target's opened
// folder and renames it over the target's name, the target judged again
// just before (refused as above). "could not create export <typed>" and
// "could not write export <typed>" with the system's error; a refused or
// failed export leaves nothing behind.
Status export_ledger_entries(const std::vector<LedgerEntry>& entries, const LedgerExportTarget& target);

}  // namespace qh
