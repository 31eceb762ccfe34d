#include "daemon/protocol/daemon_paths.h"

#include "core/data_home.h"

namespace qh {

DaemonPaths daemon_paths_in(const std::filesystem::path& data_home) {
  const std::filesystem::path dir = data_home / "daemon";
  return DaemonPaths{dir, dir / "daemon.sock", dir / "daemon.token", dir / "daemon.pid", dir / "daemon.log"};
}

DaemonPaths daemon_paths() { return daemon_paths_in(quillhart_home_dir_expanded()); }

}  // namespace qh
