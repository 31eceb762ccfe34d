#include "automations/background/scheduler_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/hash.h"
#include "core/local_server.h"
#include "core/paths.h"

namespace fs = std::filesystem;

namespace qh {

fs::path scheduler_socket_dir() { return fs::path("/tmp/quillhart-schedulers-" + std::to_string(::geteuid())); }

Status scheduler_socket_dir_ensure(const fs::path& dir) {
  return local_socket_dir_ensure(dir, ::geteuid(), "Scheduler socket directory must be private and owned by this user");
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
