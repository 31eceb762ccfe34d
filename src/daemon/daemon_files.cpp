/*
 * Creates the daemon's private directory, makes access tokens and removes the runtime files. The
 * socket path length is checked before anything is created on disk.
 */
#include "daemon/daemon_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qh {

Status daemon_prepare_dir(const DaemonPaths& paths) {
  // The byte length of the native path is compared, so multi-byte characters count per byte.
  if (paths.socket.native().size() > kDaemonSocketPathMax) {
    return AppError(fmt::format("daemon socket path is too long for a Unix socket: {}", display_path(paths.socket)));
  }
  std::error_code ec;
  std::filesystem::create_directories(paths.dir, ec);
  if (ec) {
    return AppError::from_errno(ec.value()).context(fmt::format("could not create {}", display_path(paths.dir)));
  }
  // chmod follows create_directories so that a directory that already existed is also narrowed to
  // 0700; parents created along the way keep their default mode.
  if (::chmod(paths.dir.c_str(), 0700) != 0) return AppError::from_errno(errno);
  return ok_status();
}

std::string daemon_new_token() {
  std::string token;
  // Two UUIDs with their hyphens removed give 2 × 32 = 64 characters.
  for (int i = 0; i < 2; ++i) {
    for (char c : uuid_v4()) {
      if (c != '-') token += c;
    }
  }
  return token;
}

void daemon_remove_runtime_files(const DaemonPaths& paths) {
  for (const auto* path : {&paths.socket, &paths.token, &paths.pid}) {
    // ENOENT is expected for a file that was never written. Other failures are logged with their
    // errno, and the loop still moves on to the next file.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      log_record(LogLevel::Debug, fmt::format("could not remove {}: errno {}", display_path(*path), errno));
    }
  }
}

}  // namespace qh
