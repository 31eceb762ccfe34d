#include "automations/background/scheduler_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/hash.h"
#include "core/paths.h"

namespace fs = std::filesystem;

namespace qh {

fs::path scheduler_socket_dir() { return fs::path("/tmp/quillhart-schedulers-" + std::to_string(::geteuid())); }

Status scheduler_socket_dir_ensure(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return AppError::from_errno(errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return AppError::from_errno(errno);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != ::geteuid()) {
    return AppError("Scheduler socket directory must be private and owned by this user");
  }
  return ok_status();
}

fs::path scheduler_socket_name_in(const fs::path& socket_dir, const fs::path& data_dir) {
  const std::string digest = sha256_hex(resolve_absolute_path(data_dir).native());
  return socket_dir / (digest.substr(0, 32) + ".sock");
}

Result<fs::path> scheduler_socket_path(const fs::path& data_dir) {
  const fs::path dir = scheduler_socket_dir();
  QH_TRY_STATUS(scheduler_socket_dir_ensure(dir));
  return scheduler_socket_name_in(dir, data_dir);
}

bool scheduler_endpoint_is_private(mode_t mode, uid_t owner, uid_t uid) {
  return S_ISSOCK(mode) && (mode & 077) == 0 && owner == uid;
}

}  // namespace qh
