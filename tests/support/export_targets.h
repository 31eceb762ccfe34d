#pragma once
// Exports aimed at the data home's own path, shared by the end-to-end tests
// of every export command.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace qh::test {

// The whole standard error of a refusal to export over `target` (as typed)
// because it is the data home `data_home` (as the environment names it).
using DataHomeRefusal = std::function<std::string(const std::string& target, const std::string& data_home)>;

// Runs `command` followed by a target that is the data home's own path, in
// a fresh sandbox for each case: the data home missing, there, or a link to
// a folder on another disk (made, not made yet, or whose parent is missing
// too); named by QUILLHART_HOME or the default `~/.quillhart`; either path
// spelled with trailing slashes, ".." (also after a folder not made yet)
// and linked folders, and a missing folder on the way to the data home.
// Each is refused with `refusal`, changes nothing and creates nothing
// outside the workspace's own folder: a data home that was missing is still
// missing, the next command reads the settings as usual, and a command that
// makes the data home (creating a tenant) then works where the data home
// can be made.
void expect_data_home_path_refused(const std::vector<std::string>& command, const DataHomeRefusal& refusal);

// Runs `export_once` (an export onto `target`) `count` times while a thread
// gives `victim` a second name at `target` and takes it away again, over and
// over (and removes whatever else stands there, so that the name is free
// for the next link), until the exports are done. Each export is written or
// refused with the whole standard error `refusal`; whatever the race, the
// victim keeps its bytes, size and mode, and the thread has made links.
void expect_victim_untouched_by_racing_exports(const std::function<RunResult()>& export_once, int count,
                                               const std::filesystem::path& target, const std::filesystem::path& victim,
                                               const std::string& refusal);

// What stands at an export's name that no export may take.
enum class TargetRefusal {
  kLink,        // a symbolic link to a file
  kSecondName,  // a file with another name
  kFifo,
  kFolder,  // a folder, named with or without a trailing slash
};

// Plants, in `dir`, a link to a file, a second name of a file, a FIFO and a
// folder, and runs `export_to` at each as typed there ("link.jsonl",
// "hard.jsonl", "fifo.jsonl", "out" and "out/"): each ends with status 1,
// nothing on standard output and the whole standard error
// `refusal(kind, typed)`, and changes nothing (both files keep their bytes
// and names, the FIFO stays one, and the folder stays empty: no "out/out").
void expect_targets_refused(const std::filesystem::path& dir,
                            const std::function<RunResult(const std::string& typed)>& export_to,
                            const std::function<std::string(TargetRefusal, const std::string& typed)>& refusal);

// An export in the two steps its command takes: `open_at(target)` opens
// and judges the target, then `write()` writes it. Between the two, for each
// way below `root`, the target's folder is moved away and its name taken by
// a link to another folder or by a new folder: the export lands in the
// folder that was opened, and nothing is written where the path now leads.
void expect_export_lands_in_the_opened_folder(const std::filesystem::path& root,
                                              const std::function<void(const std::filesystem::path& target)>& open_at,
                                              const std::function<void()>& write);

// An export's first step, `open_at(target)` (its error; empty when the
// target was opened), at targets below `root` that it must refuse before
// anything is made in their folders, the data home at `data_home`: another
// workspace's policy, a checkpoint of its `.quillhart` kept elsewhere
// through a link, a file of the data home and the name `.quillhart`, where
// a workspace's folder is and where none is yet. Each gives the whole error `refusal(target, what)`,
// `what` as kept_file_description says it, and no name is made or removed
// in any of those folders.
void expect_kept_targets_refused_on_opening(
    const std::filesystem::path& root, const std::filesystem::path& data_home,
    const std::function<std::string(const std::filesystem::path& target)>& open_at,
    const std::function<std::string(const std::filesystem::path& target, const std::string& what)>& refusal);

// An export's first step, `open_at(target)` (its error; empty when the
// target was opened), at a target in `root/out` while a thread swaps that
// folder, over and over, for a link to another folder: each opening
// succeeds or gives the whole error `refusal(target)` (the path changed
// while it was being opened), and such refusals are seen.
void expect_swapped_folder_refused(const std::filesystem::path& root,
                                   const std::function<std::string(const std::filesystem::path& target)>& open_at,
                                   const std::function<std::string(const std::filesystem::path& target)>& refusal);

// What came to stand at an export's name after the export judged it.
enum class LateArrival {
  kLedgerSecondName,    // a second name of another workspace's live ledger
  kDataHomeSecondName,  // a second name of a file of the data home
  kFifo,                // a FIFO, with a reader so that it would open at once
};

// An export in the two steps its command takes: `open_at(target)` opens
// and judges the target, then `write()` writes it and gives its error (empty
// when it was written). For each LateArrival made in between (below `root`,
// the data home at `data_home`), the export is refused with the whole error
// `refusal(kind, target)` and the file keeps its content, size and mode.
// Then a free name is written (mode 0600), and nothing of the refused
// exports is left behind.
void expect_late_arrivals_refused(const std::filesystem::path& root, const std::filesystem::path& data_home,
                                  const std::function<void(const std::filesystem::path& target)>& open_at,
                                  const std::function<std::string()>& write,
                                  const std::function<std::string(LateArrival, const std::filesystem::path&)>& refusal);

// Plants, in `dir` (a folder user nobody owns and may write), files nobody
// may not write: one of its own with mode 0444 ("mine.jsonl") and one of
// root's with mode 0644 ("theirs.jsonl"). Runs `export_to` (as nobody) at
// each: status 1, nothing on standard output, the whole standard error
// `refusal(typed)`, and the file keeps its bytes, mode and owner. Then at a
// file of nobody's with mode 0644 ("writable.jsonl"), which is replaced.
void expect_unwritable_targets_refused(const std::filesystem::path& dir,
                                       const std::function<RunResult(const std::string& typed)>& export_to,
                                       const std::function<std::string(const std::string& typed)>& refusal);

// A workspace whose `.quillhart` is a link to a folder kept elsewhere
// (`w3/.quillhart -> ../store3`), made below `root` with its policy,
// settings, live ledger and lock, steering queue, a checkpoint and an
// archived ledger export (`ledger-export-1.jsonl`), and the ways an export
// run elsewhere reaches into that folder.
class LinkedWorkspace {
 public:
  explicit LinkedWorkspace(const std::filesystem::path& root);

  std::filesystem::path workspace() const { return root_ / "w3"; }

  // A target in the linked folder, as typed from the folder an export runs
  // in, and what the refusal says it is ("a workspace's live ledger", ...).
  struct Target {
    std::string typed;
    std::string kept;
  };
  // Through the link itself (`../w3/.quillhart/...`, files there and not
  // there yet, and below), through links on the way that name it, through a
  // link to the workspace, by absolute path, and a link at the target's name
  // that leads there; each path relative to `from` where it is not absolute.
  std::vector<Target> targets(const std::filesystem::path& from) const;
  // The archived ledger export, as typed from `from`.
  std::string archive(const std::filesystem::path& from) const;

  // Runs `export_to` at every target from `from`: status 1, nothing on
  // standard output, the whole standard error `refusal(typed, kept)`.
  void expect_targets_refused(
      const std::filesystem::path& from, const std::function<RunResult(const std::string& typed)>& export_to,
      const std::function<std::string(const std::string& typed, const std::string& kept)>& refusal) const;

  // Fails the test unless every file of the kept folder holds what it was
  // made with (the archive too, unless `archive_may_change`) and nothing
  // else was made there.
  void expect_unchanged(bool archive_may_change = false) const;

 private:
  std::filesystem::path root_;
  std::map<std::string, std::string> files_;  // below the kept folder
};

// Folders of a workspace and of the data home kept elsewhere through links
// below them, made below `root` with the data home at `data_home` (its
// folders that are there already moved elsewhere): `victim/.quillhart`, a
// folder of its own, whose `checkpoints` is a link out of it
// (`../../shared/cp`, holding `first.md`); and the data home's `tasks`,
// `maintenance-evidence` and `logs`, links to folders on another disk
// (`disk2/qh-tasks` with the task store's file, `disk2/evidence` with a
// job's evidence, `disk2/logs` with a log); and the user's shortcuts deep
// into those (`links/cps`, `links/logs`, `links/wt`). Inside the workspace's
// folder, another (`nested/.quillhart`). Besides, a folder with no
// workspace yet (`fresh`), for the name `.quillhart`.
class KeptBehindLinks {
 public:
  KeptBehindLinks(const std::filesystem::path& root, const std::filesystem::path& data_home);

  // What a target is, for the words of its refusal.
  enum class Kind {
    kWorkspaceFile,    // a file in a workspace's `.quillhart`, or below it
    kWorkspaceFolder,  // the name `.quillhart`
    kDataHomeFile,     // a file of the data home
    kTaskStoreFile,    // one of the task store's own files
  };
  // The words both exports use for what a target of `kind` is: "a
  // workspace's .quillhart folder", or one of quillhart's own files in a
  // workspace's folder or in the data home `data_home`.
  static std::string described(Kind kind, const std::filesystem::path& data_home);
  struct Target {
    std::string typed;
    Kind kind;
  };
  // Through the links (files there and not there yet, ".." back into the
  // workspace's own folder, absolute and relative paths, a link at the
  // target's name that leads through them), the kept folders themselves,
  // and `.quillhart` where a workspace is and where none is yet; each
  // relative to `from` where it is not absolute.
  std::vector<Target> targets(const std::filesystem::path& from) const;

  // A target typed in a kept folder itself (`victim/.quillhart` or the
  // data home), reached through that folder's links.
  struct InsideTarget {
    std::filesystem::path cwd;
    std::string typed;
    Kind kind;
  };
  std::vector<InsideTarget> targets_from_inside() const;

  // Runs `export_at` at every target from inside, in its folder with $PWD
  // unset and with $PWD naming another folder (`fresh`): status 1, nothing
  // on standard output, the whole standard error `refusal(typed, kind)`;
  // then every kept file holds what it was made with and no target that was
  // not there was made.
  void expect_targets_refused_from_inside(
      const std::function<RunResult(const std::filesystem::path& cwd, const std::optional<std::string>& pwd,
                                    const std::string& typed)>& export_at,
      const std::function<std::string(const std::string& typed, Kind kind)>& refusal) const;

  // Runs `export_to` at every target from `from`: status 1, nothing on
  // standard output, the whole standard error `refusal(typed, kind)`; then
  // every kept file holds what it was made with, no name was made or
  // removed in any kept folder (their entries' times unchanged, to the
  // nanosecond) and no `.quillhart` was made in `fresh`.
  void expect_targets_refused(const std::filesystem::path& from,
                              const std::function<RunResult(const std::string& typed)>& export_to,
                              const std::function<std::string(const std::string& typed, Kind kind)>& refusal) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path data_home_;
  std::map<std::filesystem::path, std::string> files_;  // every kept file, by its path
  std::vector<std::filesystem::path> folders_;          // every kept folder
};

// A workspace whose `.quillhart` is a link to a folder kept elsewhere
// (`ws4/.quillhart -> ../store4`, with a policy and `sub/notes.md`), below
// `root`, entered through that link as a shell does (`cd ws4/.quillhart`:
// the working directory is `store4`, $PWD names the link). Runs `export_at`
// (in `cwd` with $PWD `pwd`) at targets relative to there: each is refused
// with status 1, nothing on standard output and the whole standard error
// `refusal(typed)`, and the kept files keep their bytes; nothing but the
// folder's own workspace state (`.quillhart`, which a command run there may
// make) appears in the kept folder.
void expect_linked_working_directory_judged(
    const std::filesystem::path& root,
    const std::function<RunResult(const std::filesystem::path& cwd, const std::string& pwd, const std::string& typed)>&
        export_at,
    const std::function<std::string(const std::string& typed)>& refusal);

// What an export onto a file that no one may write meets.
enum class LockedFile {
  kImmutable,   // refused before anything is written
  kAppendOnly,  // written, and the rename over it refused by the system
};

// Plants, in `dir`, a file marked immutable ("immutable.jsonl") and, when
// `append_only` says so, one marked append-only ("append-only.jsonl"), and
// runs `export_to` at each: status 1, nothing on standard output, the whole
// standard error `refusal(kind, typed)`, the file keeps its bytes and its
// mark, and nothing of the export is left in `dir`. The marks are always
// taken away afterwards. Skipped, with a message, where the file system or
// the user cannot set them.
void expect_locked_files_refused(const std::filesystem::path& dir, bool append_only,
                                 const std::function<RunResult(const std::string& typed)>& export_to,
                                 const std::function<std::string(LockedFile kind, const std::string& typed)>& refusal);

}  // namespace qh::test
