#include "daemon/server/daemon_files.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "logging/logging.h"
#include "store/lock_file.h"

namespace qh {

Status daemon_prepare_dir(const DaemonPaths& paths) {
  if (paths.socket.native().size() > kDaemonSocketPathMax) {
    return AppError(fmt::format("daemon socket path is too long for a Unix socket: {}", display_path(paths.socket)));
  }
  return state_dir_ensure_private(paths.dir, false);
}

std::filesystem::path daemon_lock_path(const DaemonPaths& paths) { return paths.dir / "daemon.lock"; }

bool daemon_lock_held(const DaemonPaths& paths) {
  const auto lock_path = daemon_lock_path(paths);
  if (!path_exists_no_follow(lock_path)) return false;
  auto lock = try_lock_file_if_free(lock_path, LockFileMessages{"daemon.lock is not a regular file", "busy"});
  if (!lock.ok()) {
    log_record(LogLevel::Debug, fmt::format("taking {} as not held: {}", display_path(lock_path),
                                            lock.error().to_string()));
    return false;
  }
  return !lock->has_value();
}

Result<AppendFile> daemon_open_log(const DaemonPaths& paths) { return open_private_append(paths.log); }

std::string daemon_new_token() {
  std::string token;
  for (int i = 0; i < 2; ++i) {
    for (char c : uuid_v4()) {
      if (c != '-') token += c;
    }
  }
  return token;
}

void daemon_remove_runtime_files(const DaemonPaths& paths) {
  for (const auto* path : {&paths.socket, &paths.token, &paths.pid}) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      log_record(LogLevel::Debug, fmt::format("could not remove {}: errno {}", display_path(*path), errno));
    }
  }
}

}  // namespace qh
