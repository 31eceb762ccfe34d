#pragma once
// The files an export must never overwrite: everything in every
// workspace's own folder (the entry `.quillhart` of the workspace's folder,
// wherever that workspace is, or any folder reached through an entry of
// that name, as a `.quillhart` that is a link to a folder kept elsewhere
// is: its live ledger and lock, settings, policy, profiles, steering queue,
// spend record, hand-over and what lies below, a folder that one of its
// links leads to included), save, for `ledger export` alone, an archived
// export beside its ledger (`ledger-export-*.jsonl`); the name `.quillhart`
// itself, where a workspace's own folder stands or would stand; everything
// in the data home (its stores with their journals, receipts, settings and
// state, a folder that one of its links leads to included); and the data
// home's own path, whether it is there yet or not (a file made there would
// leave no room for it). The question is decided on the folder an export
// was opened in and on the file itself, compared by identity, never on how
// its path was spelled: "..", trailing slashes, links on the way and
// another workspace's folder are all seen through. A folder that a link
// below a workspace's `.quillhart` or below the data home leads to counts
// only when the path reached it through that link: named by its own path,
// nothing in it says whose it is.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/folder_walk.h"

namespace qh {

enum class KeptFileKind {
  kLiveLedger,  // a workspace's ledger.jsonl
  kLedgerLock,  // a workspace's ledger.lock
  // Any other file in a workspace's `.quillhart`, or in a folder below it.
  kWorkspaceFile,
  // The name `.quillhart` itself: a workspace's own folder, there or not
  // yet (a file there would leave no room for it).
  kWorkspaceFolder,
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

// What an export's path tells the judge, besides the folder it opened
// (KeptFolderWalk notes them).
struct KeptFileRules {
  // Folders reached through an entry named `.quillhart` on the way to the
  // export's folder: workspaces' own folders, whatever they are called on
  // disk.
  std::vector<struct stat> workspace_folders;
  // Folders the path reached after such an entry, before a ".." of the path
  // as given climbed back out of it: below a workspace's own folder,
  // wherever its links led.
  std::vector<struct stat> below_workspace_folders;
  // Folders the path reached after passing the data home, in the same way:
  // inside the data home, wherever its links led.
  std::vector<struct stat> data_home_folders;
  // An archived export beside a ledger (`ledger-export-*.jsonl`) may be
  // replaced: `ledger export` makes such archives, and only it may.
  bool ledger_archives_replaceable = false;
};

// Notes in `rules`, step by step, what a walk to an export's folder
// (open_folder_walked) passed: the folder each entry named `.quillhart`
// led to, and every folder reached after such an entry or after the data
// home itself (compared by identity), through links below them included,
// until a ".." of the path as given climbs out: above the depth at which
// the entry was passed, into a folder that is neither the entry's folder,
// nor one that a link passed inside it led to, nor below one of those (on
// disk, by identity: a link counts as one step of the path as given
// however deep it leads). A ".." of what a link points at never climbs
// out: the link itself lies inside. A second entry on the way, inside the
// first, changes nothing: the outermost one decides where the inside ends.
class KeptFolderWalk {
 public:
  // `typed`: the path walked is one a user gave; otherwise it is what a
  // link points at, and none of its ".." climbs out.
  KeptFolderWalk(KeptFileRules& rules, const std::filesystem::path& data_home, bool typed = true);
  // What it is told goes to this object: it is not copied.
  KeptFolderWalk(const KeptFolderWalk&) = delete;
  KeptFolderWalk& operator=(const KeptFolderWalk&) = delete;

  // What the walk is to be told of each step.
  FolderStepTaken on_step();
  // Starts inside a workspace's own folder, for a walk from there.
  void start_inside_workspace();

 private:
  struct Inside {
    bool in = false;
    int since = 0;           // the depth, in steps of the path as given, it was entered at
    size_t first_noted = 0;  // its first folder among the noted ones
    // The folders it holds with all below them: where it was entered, and
    // where each link passed inside it led.
    std::vector<struct stat> held;
  };
  void step(const FolderStep& step, const struct stat& reached);
  void enter(Inside& inside, const std::vector<struct stat>& noted, int depth, const struct stat& folder);
  void climb(Inside& inside, std::vector<struct stat>& noted, const FolderStep& step, const struct stat& reached);

  KeptFileRules& rules_;
  std::optional<struct stat> home_;
  bool typed_;
  int depth_ = 0;
  Inside workspace_;
  Inside data_home_;
};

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
// .quillhart folder", "a workspace's .quillhart folder", "one of
// quillhart's own files in its data home <path>" or "quillhart's data home
// <path>".
std::string kept_file_description(const KeptFile& kept, const std::filesystem::path& data_home);

}  // namespace qh
