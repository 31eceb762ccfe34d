#pragma once
// Restoring a backup archive into a directory: verified whole first, then
// extracted a second time into a private staging directory inside the
// target, every file hashed again, synchronised, and only then renamed into
// place.

#include <filesystem>
#include <iosfwd>

#include "backup/backup_args.h"
#include "backup/manifest.h"
#include "base/result.h"

namespace qh {

// Restores and prints the result (text, or JSON with `args.json`) on
// `out`; a line on `err` when it has to wait for a backup of the target.
Status restore_backup(const RestoreArgs& args, std::ostream& out, std::ostream& err);

// Makes every directory between `root` (not touched) and the parent of
// `file` a private real directory.
Status ensure_restore_parents(const std::filesystem::path& root, const std::filesystem::path& file);

}  // namespace qh
