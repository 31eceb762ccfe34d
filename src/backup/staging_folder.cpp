#include "backup/staging_folder.h"

#include <fcntl.h>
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

// The staging folder `uuid` of `kind` in `parent`, unless its run still
// holds its lock.
void prune_one(const fs::path& parent, const StagingKind& kind, const std::string& uuid) {
  const fs::path folder = parent / fmt::format("{}{}{}", kind.prefix, uuid, kind.suffix);
  const fs::path lock_path = parent / fmt::format("{}{}{}", kind.prefix, uuid, kStagingLockSuffix);
  auto lock = try_lock_file_if_free(lock_path, staging_lock_messages(lock_path));
  if (!lock.ok()) {
    QH_LOG_DEBUG("backup: staging folder {} left: {}", display_path(folder), lock.error().to_string());
    return;
  }
  if (!lock->has_value()) {
    QH_LOG_DEBUG("backup: staging folder {} left: a backup or restore still uses it", display_path(folder));
    return;
  }
  if (Status gone = remove_path_tree(folder); !gone.ok()) {
    QH_LOG_DEBUG("backup: stale staging folder {} left: {}", display_path(folder), gone.error().to_string());
    return;
  }
  if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT) {
    QH_LOG_DEBUG("backup: stale staging lock {} left: {}", display_path(lock_path), std::strerror(errno));
  }
}

}  // namespace

Result<StagingFolder> StagingFolder::make(const fs::path& parent, const StagingKind& kind) {
  const std::string uuid = uuid_v4();
  const std::string folder_name = fmt::format("{}{}{}", kind.prefix, uuid, kind.suffix);
  const std::string lock_name = fmt::format("{}{}{}", kind.prefix, uuid, kStagingLockSuffix);
  StagingFolder staging;
  staging.path_ = parent / folder_name;
  staging.lock_path_ = parent / lock_name;
  staging.parent_ = UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!staging.parent_.valid()) {
    return AppError::from_errno(errno, fmt::format("could not create {}", display_path(staging.path_)));
  }
  // Both names are new random ones, nobody else's: registered before they
  // exist, so that a signal never leaves them.
  staging.lock_removal_ = platform::RemoveOnTermination::arm(staging.parent_.get(), lock_name);
  auto lock = try_lock_file(staging.lock_path_, staging_lock_messages(staging.lock_path_));
  if (!lock.ok()) {
    // Whatever the attempt made at this name is its own.
    ::unlink(staging.lock_path_.c_str());
    return std::move(lock).error();
  }
  staging.lock_ = std::move(lock).value();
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
      // Left for a later backup to prune.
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

void prune_stale_staging(const fs::path& parent) {
  const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    QH_LOG_DEBUG("backup: staging folders in {} not looked for: {}", display_path(parent), std::strerror(errno));
    return;
  }
  const auto names = directory_names(dir.get());
  if (!names.ok()) {
    QH_LOG_DEBUG("backup: staging folders in {} not looked for: {}", display_path(parent), names.error().to_string());
    return;
  }
  for (const StagingKind& kind : kStagingKinds) {
    std::vector<std::string> seen;
    for (const std::string& name : *names) {
      auto uuid = staging_uuid(name, kind);
      if (!uuid || std::find(seen.begin(), seen.end(), *uuid) != seen.end()) continue;
      seen.push_back(*uuid);
      prune_one(parent, kind, *uuid);
    }
  }
}

}  // namespace qh
