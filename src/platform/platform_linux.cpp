#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/platform.h"

namespace qh::platform {

Status full_sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return AppError::from_errno(errno);
  }
  return ok_status();
}

Status sync_directory(const std::filesystem::path& dir) {
  const std::string p = dir.empty() ? std::string(".") : dir.string();
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return AppError::from_errno(errno);
  Status s = full_sync_fd(fd);
  ::close(fd);
  return s;
}

Result<PeerCredentials> peer_credentials(int socket_fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return AppError::from_errno(errno);
  }
  return PeerCredentials{static_cast<uint32_t>(cred.uid), static_cast<uint32_t>(cred.gid)};
}

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return AppError::from_errno(ec.value());
  return p;
}

std::optional<std::string> local_timezone_name() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string v = tz;
    if (v[0] == ':') v.erase(0, 1);
    if (!v.empty() && v[0] != '/') return v;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    const std::string s = target.string();
    const std::string marker = "zoneinfo/";
    if (auto pos = s.find(marker); pos != std::string::npos) return s.substr(pos + marker.size());
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (in && std::getline(in, line) && !line.empty()) return line;
  return std::nullopt;
}

}  // namespace qh::platform
