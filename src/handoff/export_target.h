#pragma once
// Where an export goes, and whether it may go there. An export (the
// ledger's, the automation runs') is written as a new private file in the
// target's folder and renamed over the target's name (AtomicFile in the
// opened folder), so no file that stands at that name is ever written
// through it, whatever happens to the name meanwhile, and a reader sees the
// old file or the whole export. What is judged here is whether the export
// may take the name: never the name of a file the program keeps, and never
// that of anything but a regular file with a single name.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/files.h"
#include "core/unique_fd.h"
#include "handoff/kept_files.h"

namespace qh {

struct ExportTarget {
  std::filesystem::path path;  // as given
  // The folder that holds it, opened following links on the way (a user's
  // path may well pass through one, as /tmp does on some systems).
  UniqueFd dir;
  // Its name in that folder; empty when the path ends in a slash.
  std::string name;
};

// Opens the folder of `path` ("." for a bare name). Fails with the system's
// error alone, for the caller to name the export.
Result<ExportTarget> open_export_target(const std::filesystem::path& path);

// How an export is written: AtomicFile in the target's opened folder, with
// a hidden temporary name (".<uuid>.tmp"), mode 0600, flushed with its folder
// before it counts as written; every failure is the system's error alone,
// for the caller to name the export.
AtomicWriteOptions export_write_options(const ExportTarget& target);

enum class ExportRefusal {
  kKeptFile,    // a file the program keeps (`kept`)
  kLink,        // a symbolic link (judged by what it leads to first)
  kFolder,      // a folder, or no name at all (the path ends in a slash)
  kNotRegular,  // a FIFO, a device or a socket
  kSecondName,  // a regular file with another name (a hard link)
};

struct ExportTargetRefused {
  ExportRefusal why = ExportRefusal::kKeptFile;
  std::optional<KeptFile> kept = std::nullopt;  // with kKeptFile
};

// Why an export may not take the target's name, or nothing when it may (the
// name is free, or holds a regular file with a single name): a file the
// program keeps (kept_file_at, or a second name of a file of the data home,
// kept_file_linked), then what stands at the name, never followed. Nothing
// is created or changed. An export judges its target before it writes and
// again just before the rename: a refusal then is the truer answer, though
// the rename would not write through the name either way.
std::optional<ExportTargetRefused> judge_export_target(const ExportTarget& target,
                                                       const std::filesystem::path& data_home);

}  // namespace qh
