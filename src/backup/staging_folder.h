#pragma once
// The private folders in which a backup stages its snapshots of the stores
// (".backup-<uuid>.tmp" in the data home) and a restore its extracted files
// (".restore-<uuid>" in the folder restored into). Each holds copies of the
// stores, the authentication store among them, so none may outlive its run:
// a failure removes it, and so does SIGINT, SIGTERM, SIGHUP or SIGQUIT
// ending the process (platform/termination_cleanup.h). One left by a process
// that was killed (SIGKILL) or crashed is found by prune_stale_staging,
// which the next backup runs.
//
// Whether a folder's run still goes on is told by a lock: its run locks
// ".backup-<uuid>.lock" (".restore-<uuid>.lock") beside it before the folder
// is made and holds it until the folder is gone, so a folder whose lock can
// be taken belongs to no running backup or restore, whatever the timing.

#include <filesystem>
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
