#include "backup/staging_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/random.h"
#include "core/text.h"
#include "logging/log_macros.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

constexpr StagingKind kStagingKinds[] = {kBackupStaging, kRestoreStaging};
constexpr std::string_view kStagingLockSuffix = ".lock";
// In a restore's folder once it places its files; no archive entry has a
// name of this form at the top.
constexpr std::string_view kPlacingMark = ".placing";
// How many fresh names a new staging folder tries before it gives up: a
// name is dropped only when another process takes its lock in the moment
// between its making and its locking.
constexpr int kMakeAttempts = 64;

LockFileMessages staging_lock_messages(const fs::path& lock) {
  const std::string shown = display_path(lock);
  return LockFileMessages{.not_regular = fmt::format("{} is not a regular file", shown),
                          .busy = fmt::format("{} is held by another process", shown),
                          .open_failed = fmt::format("could not create {}", shown)};
}

// The uuid of a staging folder's or lock's name of `kind`, when it is one.
std::optional<std::string> staging_uuid(std::string_view name, const StagingKind& kind) {
  if (!name.starts_with(kind.prefix)) return std::nullopt;
  name.remove_prefix(kind.prefix.size());
  for (std::string_view suffix : {kind.suffix, kStagingLockSuffix}) {
    if (!name.ends_with(suffix)) continue;
    const std::string_view uuid = name.substr(0, name.size() - suffix.size());
    auto parsed = uuid_parse(uuid);
    // Only the form the program writes: nothing else is taken for its own.
    if (parsed.ok() && *parsed == uuid) return std::string(uuid);
  }
  return std::nullopt;
}

std::string staging_folder_name(const StagingKind& kind, std::string_view uuid) {
  return fmt::format("{}{}{}", kind.prefix, uuid, kind.suffix);
}

std::string staging_lock_name(const StagingKind& kind, std::string_view uuid) {
  return fmt::format("{}{}{}", kind.prefix, uuid, kStagingLockSuffix);
}

// The uuids of the staging folders and locks of `kind` among `names`, each
// once.
std::vector<std::string> staging_uuids(const std::vector<std::string>& names, const StagingKind& kind) {
  std::vector<std::string> uuids;
  for (const std::string& name : names) {
    auto uuid = staging_uuid(name, kind);
    if (uuid && std::find(uuids.begin(), uuids.end(), *uuid) == uuids.end()) uuids.push_back(std::move(*uuid));
  }
  return uuids;
}

// The names in the open folder `dir`, which is `parent`.
Result<std::vector<std::string>> listed(int dir, const fs::path& parent) {
  auto names = directory_names(dir);
  if (!names.ok()) return std::move(names).error().context(fmt::format("could not list {}", display_path(parent)));
  return names;
}

// The staging folder `uuid` of `kind` in `parent`, unless its run still
// holds its lock.
void prune_one(const fs::path& parent, const StagingKind& kind, const std::string& uuid) {
  const fs::path folder = parent / staging_folder_name(kind, uuid);
  const fs::path lock_path = parent / staging_lock_name(kind, uuid);
  auto lock = try_share_lock_file(lock_path, staging_lock_messages(lock_path));
  if (!lock.ok() && lock.error().os_error() != ENOENT) {
    QH_LOG_DEBUG("backup: staging folder {} left: {}", display_path(folder), lock.error().to_string());
    return;
  }
  if (lock.ok()) {
    if (!lock->has_value()) {
      QH_LOG_DEBUG("backup: staging folder {} left: a backup or restore still uses it", display_path(folder));
      return;
    }
    if (!(*lock)->still_named(lock_path)) {
      QH_LOG_DEBUG("backup: staging folder {} left: its lock went while it was taken", display_path(folder));
      return;
    }
  }
  // No lock name: the run is gone, since its lock comes before its folder
  // and goes after it.
  if (Status gone = remove_path_tree(folder); !gone.ok()) {
    QH_LOG_DEBUG("backup: stale staging folder {} left: {}", display_path(folder), gone.error().to_string());
    return;
  }
  if (lock.ok() && ::unlink(lock_path.c_str()) != 0 && errno != ENOENT) {
    QH_LOG_DEBUG("backup: stale staging lock {} left: {}", display_path(lock_path), std::strerror(errno));
  }
}

}  // namespace

Result<StagingFolder> StagingFolder::make(const fs::path& parent, const StagingKind& kind) {
  return make(parent, kind, {});
}

Result<StagingFolder> StagingFolder::make(const fs::path& parent, const StagingKind& kind,
                                          const std::function<void(const fs::path& lock)>& between) {
  StagingFolder staging;
  std::string uuid = uuid_v4();
  staging.parent_ = UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!staging.parent_.valid()) {
    return AppError::from_errno(errno,
                                fmt::format("could not create {}", display_path(parent / staging_folder_name(kind, uuid))));
  }
  for (int attempt = 0; attempt < kMakeAttempts && !staging.lock_.held(); ++attempt) {
    if (attempt > 0) uuid = uuid_v4();
    const std::string lock_name = staging_lock_name(kind, uuid);
    staging.path_ = parent / staging_folder_name(kind, uuid);
    staging.lock_path_ = parent / lock_name;
    // A new random name, nobody else's: registered before it exists, so
    // that a signal never leaves it.
    staging.lock_removal_ = platform::RemoveOnTermination::arm(staging.parent_.get(), lock_name);
    auto made = create_new_lock_file(staging.lock_path_, staging_lock_messages(staging.lock_path_));
    if (!made.ok()) {
      staging.lock_removal_.forget();
      if (made.error().os_error() == EEXIST) continue;
      return std::move(made).error();
    }
    if (between) between(staging.lock_path_);
    auto lock = try_lock_opened(std::move(made).value());
    if (!lock) {
      // A prune, or a restore waiting for backups, has it for a moment: the
      // name is still this run's own, or gone.
      QH_LOG_DEBUG("backup: staging lock {} was taken by another process; another is made",
                   display_path(staging.lock_path_));
      if (::unlink(staging.lock_path_.c_str()) != 0 && errno != ENOENT) {
        QH_LOG_DEBUG("backup: staging lock {} left: {}", display_path(staging.lock_path_), std::strerror(errno));
      }
      staging.lock_removal_.forget();
      continue;
    }
    if (!lock->still_named(staging.lock_path_)) {
      // A prune found it free before it was taken and removed the name.
      staging.lock_removal_.forget();
      continue;
    }
    staging.lock_ = std::move(*lock);
  }
  if (!staging.lock_.held()) {
    return AppError(fmt::format("could not create a staging folder in {}: its lock was taken by another process {} times",
                                display_path(parent), kMakeAttempts));
  }
  const std::string folder_name = staging.path_.filename().string();
  staging.folder_removal_ = platform::RemoveOnTermination::arm_tree(staging.parent_.get(), folder_name);
  if (Status made = create_new_private_dir(staging.path_); !made.ok()) {
    // Nothing of this run's stands at the folder's name.
    staging.folder_removal_.forget();
    return std::move(made).error().context(fmt::format("could not create {}", display_path(staging.path_)));
  }
  staging.made_ = true;
  return staging;
}

StagingFolder::~StagingFolder() { remove(); }

void StagingFolder::remove() {
  if (!lock_.held()) return;
  if (made_) {
    if (Status gone = remove_path_tree(path_); !gone.ok()) {
      // Left for a later backup or restore to prune.
      QH_LOG_DEBUG("backup: staging folder {} left behind: {}", display_path(path_), gone.error().to_string());
    }
  }
  folder_removal_.forget();
  if (::unlink(lock_path_.c_str()) != 0 && errno != ENOENT) {
    QH_LOG_DEBUG("backup: staging lock {} left behind: {}", display_path(lock_path_), std::strerror(errno));
  }
  lock_removal_.forget();
  lock_.release();
}

Status StagingFolder::wait_for_backups_before_placing(const std::function<void(std::optional<pid_t> backup)>& waiting) {
  const fs::path mark = path_ / kPlacingMark;
  auto made = open_private_file(mark, {.new_only = true});
  if (!made.ok()) return private_file_failure(std::move(made).error(), fmt::format("could not create {}", display_path(mark)));
  const fs::path parent = path_.parent_path();
  QH_TRY_ASSIGN(names, listed(parent_.get(), parent));
  bool told = false;
  for (const std::string& uuid : staging_uuids(names, kBackupStaging)) {
    const fs::path lock_path = parent / staging_lock_name(kBackupStaging, uuid);
    // Looked at first without waiting, so that a wait is told of only when
    // there is one. Locks taken are given back at once: all that counts is
    // that the holder has ended.
    auto look = try_share_lock_file(lock_path, staging_lock_messages(lock_path));
    if (look.ok() && look->has_value()) continue;
    Status ended = ok_status();
    if (!look.ok()) {
      ended = std::move(look).error();
    } else {
      if (!told && waiting) waiting(lock_file_holder(lock_path));
      told = true;
      auto waited = wait_share_lock_file(lock_path, staging_lock_messages(lock_path));
      if (!waited.ok()) ended = std::move(waited).error();
    }
    if (!ended.ok() && ended.error().os_error() != ENOENT) {
      QH_LOG_DEBUG("backup: restore does not wait for {}: {}", display_path(lock_path), ended.error().to_string());
    }
  }
  return ok_status();
}

Status StagingFolder::refuse_while_restore_places() const {
  const fs::path parent = path_.parent_path();
  QH_TRY_ASSIGN(names, listed(parent_.get(), parent));
  for (const std::string& uuid : staging_uuids(names, kRestoreStaging)) {
    const std::string mark = fmt::format("{}/{}", staging_folder_name(kRestoreStaging, uuid), kPlacingMark);
    struct stat st{};
    if (::fstatat(parent_.get(), mark.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) QH_LOG_DEBUG("backup: {} taken for not placing: {}", mark, std::strerror(errno));
      continue;
    }
    const fs::path lock_path = parent / staging_lock_name(kRestoreStaging, uuid);
    auto lock = try_share_lock_file(lock_path, staging_lock_messages(lock_path));
    // Free or gone: that restore has ended.
    if (!lock.ok()) {
      if (lock.error().os_error() != ENOENT) {
        QH_LOG_DEBUG("backup: {} taken for ended: {}", display_path(lock_path), lock.error().to_string());
      }
      continue;
    }
    if (lock->has_value()) continue;
    return AppError(fmt::format("a restore into {} is running; run the backup again once it has ended",
                                display_path(parent)));
  }
  return ok_status();
}

void prune_stale_staging(const fs::path& parent) {
  const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    QH_LOG_DEBUG("backup: staging folders in {} not looked for: {}", display_path(parent), std::strerror(errno));
    return;
  }
  const auto names = listed(dir.get(), parent);
  if (!names.ok()) {
    QH_LOG_DEBUG("backup: staging folders in {} not looked for: {}", display_path(parent), names.error().to_string());
    return;
  }
  for (const StagingKind& kind : kStagingKinds) {
    for (const std::string& uuid : staging_uuids(*names, kind)) prune_one(parent, kind, uuid);
  }
}

}  // namespace qh
