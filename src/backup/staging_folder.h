#pragma once
// The private folders in which a backup stages its snapshots of the stores
// (".backup-<uuid>.tmp" in the data home) and a restore its extracted files
// (".restore-<uuid>" in the folder restored into). Each holds copies of the
// stores, the authentication store among them, so none may outlive its run:
// a failure removes it, and so does SIGINT, SIGTERM, SIGHUP or SIGQUIT
// ending the process (platform/termination_cleanup.h). One left by a process
// that was killed (SIGKILL) or crashed is found by prune_stale_staging,
// which every backup runs in its data home and every restore in its target.
//
// Whose folder is whose is told by its lock, ".backup-<uuid>.lock"
// (".restore-<uuid>.lock") beside it, that only its run makes and only its
// run locks exclusively:
// - The run creates the lock file new, locks it without waiting, and then
//   checks that the name still names the file it locked. Only then does it
//   make its folder, and it unlinks the name only once the folder is gone.
//   A lock it cannot take at once, or whose name went in the meantime, is
//   dropped for a new uuid. So while a run's folder is there, its lock name
//   is there and held by that run.
// - A prune opens an existing lock only (it never makes one, nor changes a
//   mode), takes it shared without waiting, checks that the name still names
//   the file it locked, and removes the folder and then the name while it
//   holds the lock. A lock held exclusively is a running owner's: left. A
//   folder without a lock name is no running owner's: removed. Prunes share
//   a lock among themselves; what one removed the other finds gone.
//
// A backup and a restore into its data home keep out of each other's way
// without a lock file of their own, each registering before it looks:
// - A restore, once it holds its staging folder and has extracted into it,
//   marks the folder as placing (a ".placing" file in it) and then waits,
//   taking each backup lock in the folder shared in turn, until every backup
//   that holds one has ended. Only then does it rename its files into place.
// - A backup, once it holds its staging folder, looks for a restore folder
//   marked as placing whose lock is held, and refuses to run beside it.
// The restore's lock name comes before its mark, and both stay until it has
// placed its files. If the backup's look (a listing, then a check of each
// restore's mark) found no mark, it began before the mark was made; the
// backup's lock was held, under its name, before its look began, so it was
// there when the restore listed the folder after making the mark, and the
// restore waits for it. Otherwise the backup saw the mark, and refused
// unless the restore's lock was free or gone, the restore over. A restore thus waits only for backups whose lock it listed;
// any backup that registers later refuses instead of waiting, so the
// restore's wait ends, and a backup never waits for a restore, so neither
// waits for the other in a circle. A restore that is still extracting keeps
// no backup out. A look that takes a lock shared in the moment an owner has
// made its lock file but not yet locked it only sends that owner on to a
// new name.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "core/unique_fd.h"
#include "platform/termination_cleanup.h"
#include "store/lock_file.h"

namespace qh {

// What a staging folder is called: "<prefix><uuid><suffix>", its lock
// "<prefix><uuid>.lock".
struct StagingKind {
  std::string_view prefix;
  std::string_view suffix;
};
inline constexpr StagingKind kBackupStaging{".backup-", ".tmp"};
inline constexpr StagingKind kRestoreStaging{".restore-", ""};

class StagingFolder {
 public:
  // Makes a new private (0700) staging folder of `kind` in the folder
  // `parent`, which must be there. Fails with "could not create <folder>"
  // (or "<lock>") and the system's error.
  static Result<StagingFolder> make(const std::filesystem::path& parent, const StagingKind& kind);
  // The same, running `between` (with the lock's path) once an attempt has
  // made its lock file and before it locks it: where a test holds a run.
  static Result<StagingFolder> make(const std::filesystem::path& parent, const StagingKind& kind,
                                    const std::function<void(const std::filesystem::path& lock)>& between);
  StagingFolder(StagingFolder&&) noexcept = default;
  StagingFolder& operator=(StagingFolder&&) = delete;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  // Removes what remove() has not.
  ~StagingFolder();

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder with everything in it, then its lock. A folder that
  // will not go is logged at debug level and left for prune_stale_staging.
  void remove();

  // For a restore's folder, once its files are extracted into it: marks it
  // as placing, so that a backup of the folder restored into refuses to run
  // from now on, then waits until every backup already running there has
  // ended. Only when it finds one running, before it begins to wait, it
  // calls `waiting` (once, however many it waits for) with that backup's
  // process id where the system says. Fails with "could not create <mark>"
  // (or "could not list <folder>") and the system's error.
  Status wait_for_backups_before_placing(const std::function<void(std::optional<pid_t> backup)>& waiting = {});
  // For a backup's folder: fails, in words that name it, while a restore
  // into the data home places its files there (or with "could not list
  // <data home>" and the system's error).
  Status refuse_while_restore_places() const;

 private:
  StagingFolder() = default;
  std::filesystem::path path_;
  std::filesystem::path lock_path_;
  UniqueFd parent_;
  LockFile lock_;
  platform::RemoveOnTermination lock_removal_;
  platform::RemoveOnTermination folder_removal_;
  // Whether this run made the folder (and so may remove it).
  bool made_ = false;
};

// Removes every staging folder of either kind in `parent` that no running
// backup or restore uses, and the locks they leave. Never fails: whatever
// is left, and why, is logged at debug level.
void prune_stale_staging(const std::filesystem::path& parent);

}  // namespace qh
