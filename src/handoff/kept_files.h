#pragma once
// The files an export must never overwrite: everything in every
// workspace's own folder (the entry `.quillhart` of the workspace's folder,
// wherever that workspace is, or any folder reached through an entry of
// that name, as a `.quillhart` that is a link to a folder kept elsewhere
// is: its live ledger and lock, settings, policy, profiles, steering queue,
// spend record, hand-over and what lies below), save, for `ledger export`
// alone, an archived export beside its ledger (`ledger-export-*.jsonl`);
// everything in the data home (its stores with their journals, receipts,
// settings and state); and the data home's own path, whether it is there
// yet or not (a file made there would leave no room for it). The question
// is decided on the folder an export was opened in and on the file itself,
// compared by identity, never on how its path was spelled: "..", trailing
// slashes, links on the way and another workspace's folder are all seen
// through.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

enum class KeptFileKind {
  kLiveLedger,  // a workspace's ledger.jsonl
  kLedgerLock,  // a workspace's ledger.lock
  // Any other file in a workspace's `.quillhart`, or in a folder below it.
  kWorkspaceFile,
  kDataHome,  // anything in the data home
  // The data home's own path: the data home itself (or a link to it), or,
  // while it is not there, any name on the way to it that does not lead to
  // a folder yet: a folder that making it would make (a ".." after such a
  // folder, as in `missing/../qh`, comes back out of it as the system
  // would), or a symbolic link on the way (one to a folder not made yet,
  // whose parent may be missing too).
  kDataHomePath,
};

struct KeptFile {
  KeptFileKind kind = KeptFileKind::kDataHome;
  // The folder that holds it (device and inode) and its name there.
  dev_t folder_dev = 0;
  ino_t folder_ino = 0;
  std::string name;
};

// What an export's path tells the judge, besides the folder it opened.
struct KeptFileRules {
  // Folders reached through an entry named `.quillhart` on the way to the
  // export's folder: workspaces' own folders, whatever they are called on
  // disk (note_workspace_folder collects them).
  std::vector<struct stat> workspace_folders;
  // An archived export beside a ledger (`ledger-export-*.jsonl`) may be
  // replaced: `ledger export` makes such archives, and only it may.
  bool ledger_archives_replaceable = false;
};

// Notes `reached` among `folders` when the entry `name` that led to it is
// `.quillhart`: what a walk to an export's folder is told of each name it
// passed through (open_folder_walked).
void note_workspace_folder(std::vector<struct stat>& folders, std::string_view name, const struct stat& reached);

// What `name` in the open folder `dir_fd` is among the kept files. The data
// home's path is found by identity too: the folders that hold the names on
// the way to a data home not there yet are looked up as the system would,
// and compared with the open folder, the name with the name there; a data
// home that is there is compared with what the name leads to. When a symbolic
// link stands at that name, what it leads to is judged as well (an export
// never follows such a link, but its refusal should say what the link
// points at; the folders reached through `.quillhart` on the way there count
// as workspaces' folders too). Nothing is created or changed.
std::optional<KeptFile> kept_file_at(int dir_fd, std::string_view name, const std::filesystem::path& data_home,
                                     const KeptFileRules& rules);

// The regular file `file` (as fstat or lstat describe it) when it has
// another name (a hard link) that is a file of the data home, searched
// down to the deepest the data home's own files lie (evidence of a
// maintenance job: maintenance-evidence/<job>/<digest>/evidence.json).
// Folders holding a git checkout (a worktree or a clone the program made)
// are not searched: a caller that must not write through any second name
// refuses a file with more than one name by itself.
std::optional<KeptFile> kept_file_linked(const struct stat& file, const std::filesystem::path& data_home);

// True when `kept` lies directly in the folder `dir` (compared by identity).
bool kept_file_in(const KeptFile& kept, const std::filesystem::path& dir);

// What the file is, for a refusal: "a workspace's live ledger", "a
// workspace's ledger lock", "one of quillhart's own files in a workspace's
// .quillhart folder", "one of quillhart's own files in its data home
// <path>" or "quillhart's data home <path>".
std::string kept_file_description(const KeptFile& kept, const std::filesystem::path& data_home);

}  // namespace qh
