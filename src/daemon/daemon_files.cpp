#include "daemon/daemon_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/random.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "logging/logging.h"
#include "platform/platform.h"

namespace qh {

Status daemon_prepare_dir(const DaemonPaths& paths) {
  if (paths.socket.native().size() > kDaemonSocketPathMax) {
    return AppError(fmt::format("daemon socket path is too long for a Unix socket: {}", display_path(paths.socket)));
  }
  std::error_code ec;
  std::filesystem::create_directories(paths.dir, ec);
  if (ec) {
    return AppError::from_errno(ec.value()).context(fmt::format("could not create {}", display_path(paths.dir)));
  }
  if (::chmod(paths.dir.c_str(), 0700) != 0) return AppError::from_errno(errno);
  return ok_status();
}

Status write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return AppError::from_errno(errno);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return AppError::from_errno(errno);
  QH_TRY_STATUS(write_all(fd.get(), bytes));
  return platform::full_sync_fd(fd.get());
}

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
