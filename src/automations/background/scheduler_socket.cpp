/*
 * Decides where scheduler sockets live and how they are named. The per-user /tmp directory comes
 * first, then XDG_RUNTIME_DIR and the data home as fallbacks. Each store gets a hash-based file
 * name. The scheduler and its clients call the same functions, so both reach the same path.
 */
#include "automations/background/scheduler_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/env.h"
#include "core/hash.h"
#include "core/local_server.h"
#include "core/paths.h"
#include "core/text.h"
#include "logging/log_macros.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

constexpr const char* kSchedulerSocketDirRefused = "Scheduler socket directory must be private and owned by this user";
// "/", 32 hexadecimal digits and ".sock".
constexpr size_t kSchedulerSocketNameBytes = 38;

}  // namespace

fs::path scheduler_socket_dir() { return fs::path("/tmp/quillhart-schedulers-" + std::to_string(::geteuid())); }

std::vector<fs::path> scheduler_socket_dir_fallbacks(const fs::path& data_home) {
  std::vector<fs::path> dirs;
  // A relative value is no runtime directory at all.
  if (auto runtime = env_nonempty("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
    dirs.push_back(normalize_path_lexically(fs::path(*runtime) / "quillhart-schedulers"));
  }
  dirs.push_back(expand_tilde_absolute_path(data_home / "schedulers"));
  return dirs;
}

Status scheduler_socket_dir_ensure(const fs::path& dir) {
  return local_socket_dir_ensure(dir, ::geteuid(), kSchedulerSocketDirRefused);
}

Result<fs::path> scheduler_socket_dir_choose(const fs::path& data_home) {
  LocalSocketDirChoice choice;
  choice.preferred = scheduler_socket_dir();
  choice.fallbacks = scheduler_socket_dir_fallbacks(data_home);
  // 103 - 38 = 65. A directory longer than 65 bytes would push the full socket path past what
  // clients accept, so local_socket_dir_choose is held to that.
  choice.max_length = kSchedulerSocketPathMax - kSchedulerSocketNameBytes;
  choice.owner = ::geteuid();
  choice.refused_message = kSchedulerSocketDirRefused;
  choice.passed_over = [](const fs::path& dir, const AppError& why) {
    QH_LOG_DEBUG("scheduler socket directory {} passed over: {}", display_path(dir), why.to_string());
  };
  return local_socket_dir_choose(choice);
}

fs::path scheduler_socket_name_in(const fs::path& socket_dir, const fs::path& data_dir) {
  // Hashing the resolved path gives one name for every spelling of the same directory. 32 hex
  // digits keep 128 bits of the digest.
  const std::string digest = sha256_hex(resolve_absolute_path(data_dir).native());
  return socket_dir / (digest.substr(0, 32) + ".sock");
}

Result<fs::path> scheduler_socket_path(const fs::path& data_home, const fs::path& data_dir) {
  QH_TRY_ASSIGN(dir, scheduler_socket_dir_choose(data_home));
  return scheduler_socket_name_in(dir, data_dir);
}

bool scheduler_endpoint_is_private(mode_t mode, uid_t owner, uid_t uid) {
  // Mode 0600 on a socket owned by `uid` passes. 0660 fails on the group bits, and a regular file
  // fails S_ISSOCK.
  return S_ISSOCK(mode) && (mode & 077) == 0 && owner == uid;
}

}  // namespace qh
