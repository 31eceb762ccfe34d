/*
 * Builds each daemon file path by joining fixed names onto data_home/daemon; the file system is
 * never touched.
 */
#include "daemon/protocol/daemon_paths.h"

namespace qh {

DaemonPaths daemon_paths_in(const std::filesystem::path& data_home) {
  const std::filesystem::path dir = data_home / "daemon";
  return DaemonPaths{dir, dir / "daemon.sock", dir / "daemon.token", dir / "daemon.pid", dir / "daemon.log"};
}

}  // namespace qh
