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
#include "core/env.h"
#include "core/files.h"
#include "core/unique_fd.h"
#include "handoff/kept_files.h"

namespace qh {

// Which export writes: only `ledger export` may replace an archived ledger
// export (`ledger-export-*.jsonl` beside a ledger), since it makes them.
enum class ExportKind { kLedger, kRuns };

struct ExportTarget {
  std::filesystem::path path;  // as given, after the folder it starts from
  // The folder that holds it, opened following links on the way (a user's
  // path may well pass through one, as /tmp does on some systems), one step
  // at a time, so that the judge knows every name it passed through.
  UniqueFd dir;
  // Its name in that folder; empty when the path ends in a slash.
  std::string name;
  // The folders of workspaces and of the data home the path reached on the
  // way, and whether an archived ledger export may be replaced.
  KeptFileRules rules;
};

// How an export's target is opened.
struct ExportOpening {
  ExportKind kind = ExportKind::kLedger;
  std::filesystem::path data_home;
  // The folder a relative path starts from (an absolute path is walked
  // from the root, a relative one from the working directory); empty: the
  // working directory, walked from the root along its physical path.
  std::filesystem::path base;
  // The command's environment (none: no variables), for the working
  // directory as the shell names it ($PWD), which may have entered it
  // through a link (`cd ws/.quillhart`, a link to a folder kept elsewhere)
  // that the folder's own path no longer shows.
  EnvLookup env;
};

// Opens the folder of `path` ("." for a bare name) as the system resolves
// it, noting the workspaces' and the data home's folders the path reached
// on the way (KeptFolderWalk), in one walk from the root: a relative path
// after the folder it starts from, so that a starting folder inside a
// workspace's `.quillhart` or the data home counts as such (a working
// directory moved while its path is read fails with "the path changed
// while it was being opened"). Every export opens its target here. A
// relative path is also walked from $PWD, when that is absolute and names
// the folder the path starts from, and what that walk notes is added (it
// can only add refusals; a walk that fails is passed over). Fails with the system's error alone, or "the path
// changed while it was being opened" (open_folder_walked), for the caller
// to name the export.
Result<ExportTarget> open_export_target(const std::filesystem::path& path, const ExportOpening& opening);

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
  // A regular file the user may not write (its mode says so to the
  // effective ids, as opening it for writing would; root may write any
  // file that is not immutable).
  kNotWritable,
};

struct ExportTargetRefused {
  ExportRefusal why = ExportRefusal::kKeptFile;
  std::optional<KeptFile> kept = std::nullopt;  // with kKeptFile
  // With kNotWritable: the system's reason (EACCES: the mode; EPERM: an
  // immutable file).
  int os_error = 0;
};

// Why an export may not take the target's name, or nothing when it may (the
// name is free, or holds a regular file with a single name that the user
// may write): a file the program keeps (kept_file_at, or a second name of a
// file of the data home, kept_file_linked), then what stands at the name,
// never followed. A file the user may not write is refused although the
// rename would only need the folder: a read-only mode is how a user says
// "do not overwrite this". Nothing is created or changed. An export judges its target before it writes and
// again just before the rename: a refusal then is the truer answer, though
// the rename would not write through the name either way.
std::optional<ExportTargetRefused> judge_export_target(const ExportTarget& target,
                                                       const std::filesystem::path& data_home);

}  // namespace qh
