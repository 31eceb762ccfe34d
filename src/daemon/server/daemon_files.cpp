/*
 * Manages the daemon's own files in its private directory: the size check on the socket path and
 * the directory, the probe of daemon.lock, the log, the access token, and the socket, token and
 * pid files. One fixed order of those three runtime files drives removal, the leftover check and
 * the cleanup under the lock, so a socket path always comes before the token and pid.
 */
#include "daemon/server/daemon_files.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "logging/logging.h"
#include "store/lock_file.h"

namespace qh {

namespace {

// These messages are what try_lock_file_if_free reports about daemon.lock, here used by both the
// probe and the leftover cleanup.
LockFileMessages daemon_lock_look() { return {"daemon.lock is not a regular file", "busy"}; }

// The runtime files in the order the daemon removes them: the socket first,
// so that no client connects to a daemon that is going.
std::array<const std::filesystem::path*, 3> runtime_files(const DaemonPaths& paths) {
  return {&paths.socket, &paths.token, &paths.pid};
}

Status remove_runtime_file(const std::filesystem::path& path) {
  // ENOENT counts as success, so removing files that are already gone, or removing twice, is not
  // an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int error = errno;
    return AppError::from_errno(error, fmt::format("could not remove {}", display_path(path)));
  }
  return ok_status();
}

}  // namespace

Status daemon_prepare_dir(const DaemonPaths& paths) {
  // The length is counted in bytes of the native path, before any directory is created, so a
  // refused path leaves nothing behind.
  if (paths.socket.native().size() > kDaemonSocketPathMax) {
    return AppError(fmt::format("daemon socket path is too long for a Unix socket: {}", display_path(paths.socket)));
  }
  return state_dir_ensure_private(paths.dir, false);
}

std::filesystem::path daemon_lock_path(const DaemonPaths& paths) { return paths.dir / "daemon.lock"; }

bool daemon_lock_held(const DaemonPaths& paths) {
  const auto lock_path = daemon_lock_path(paths);
  // A missing lock file is taken as not held and is not created by this check.
  if (!path_exists_no_follow(lock_path)) return false;
  auto lock = try_lock_file_if_free(lock_path, daemon_lock_look());
  // A lock that cannot even be tried (not a regular file, say) is logged at debug and reported as
  // not held.
  if (!lock.ok()) {
    log_record(LogLevel::Debug, fmt::format("taking {} as not held: {}", display_path(lock_path),
                                            lock.error().to_string()));
    return false;
  }
  // An empty optional means another process has the lock.
  return !lock->has_value();
}

Result<AppendFile> daemon_open_log(const DaemonPaths& paths) { return open_private_append(paths.log); }

std::string daemon_new_token() {
  std::string token;
  // Each UUID string loses its hyphens, leaving 32 characters, so two rounds give 64.
  for (int i = 0; i < 2; ++i) {
    for (char c : uuid_v4()) {
      if (c != '-') token += c;
    }
  }
  return token;
}

void daemon_remove_runtime_files(const DaemonPaths& paths) {
  for (const auto* path : runtime_files(paths)) {
    if (Status removed = remove_runtime_file(*path); !removed.ok()) {
      log_record(LogLevel::Debug, removed.error().to_string());
    }
  }
}

std::optional<std::filesystem::path> daemon_runtime_file_left(const DaemonPaths& paths) {
  for (const auto* path : runtime_files(paths)) {
    if (path_exists_no_follow(*path)) return *path;
  }
  return std::nullopt;
}

Result<bool> daemon_remove_leftover_runtime_files(const DaemonPaths& paths) {
  QH_TRY_ASSIGN(lock, try_lock_file_if_free(daemon_lock_path(paths), daemon_lock_look()));
  // A busy lock returns false before any file is touched.
  if (!lock) return false;
  // Removal stops at the first file that cannot go, so later files in the order stay.
  for (const auto* path : runtime_files(paths)) QH_TRY_STATUS(remove_runtime_file(*path));
  return true;
}

}  // namespace qh
