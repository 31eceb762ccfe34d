/*
 * Linux implementations of the platform interface, mostly thin wrappers over a system call, a
 * /proc or /etc file, or an environment variable. close_descriptors_above_stdio is the one that
 * degrades in stages: first close_range, then a raw walk of /proc/self/fd, then a loop up to the
 * descriptor limit, all without allocating, so a forked child can call it. Failed system calls
 * become an AppError through from_errno, while lookups that may fail quietly return nothing or
 * fall back to a default.
 */
#include <signal.h>
#include <string.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/platform.h"

namespace qh::platform {

Status full_sync_fd(int fd) {
  // fsync is retried on EINTR, and any other errno is returned; here the full flush is plain
  // fsync.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return AppError::from_errno(errno);
  }
  return ok_status();
}

Status sync_directory(const std::filesystem::path& dir) {
  // An empty path stands for the working directory, which is the parent of a bare file name.
  const std::string p = dir.empty() ? std::string(".") : dir.string();
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return AppError::from_errno(errno);
  // The descriptor is closed whether or not the sync succeeded, and the sync's status is returned.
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
  return PeerCredentials{static_cast<uint32_t>(cred.uid), static_cast<uint32_t>(cred.gid), cred.pid};
}

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  // /proc/self/exe is a link to the running binary; on failure its errno is carried over.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return AppError::from_errno(ec.value());
  return p;
}

namespace {

// close_range(2) over [first, last]; false when the kernel lacks it.
bool close_range_of(unsigned first, unsigned last) noexcept {
  // An empty range, such as [3, 2] when keep_fd is 3, counts as done.
  if (first > last) return true;
  // With flags 0 the descriptors are closed rather than marked close-on-exec; a failure, such as a
  // kernel without the call, sends the caller on to the next method.
  return ::syscall(SYS_close_range, first, last, 0U) == 0;
}

// Walks /proc/self/fd with raw directory reads (no allocation) and closes
// what it finds; false when /proc is not there.
bool close_listed_descriptors(int keep_fd) noexcept {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // Raw getdents64 into a stack buffer avoids opendir, which allocates.
  alignas(8) char buf[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* ent = reinterpret_cast<struct dirent64*>(buf + off);
      // The offset advances before the name is examined, so entries such as "." and ".." fail the
      // digit test and are still stepped over.
      off += ent->d_reclen;
      int fd = 0;
      bool digits = ent->d_name[0] != '\0';
      for (const char* p = ent->d_name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
          digits = false;
          break;
        }
        fd = fd * 10 + (*p - '0');
      }
      // The descriptor of the /proc directory itself is spared until after the loop.
      if (digits && fd > 2 && fd != keep_fd && fd != dir) ::close(fd);
    }
  }
  ::close(dir);
  return true;
}

}  // namespace

int open_folder_for_lookup(int dir_fd, const char* name) noexcept {
  return ::openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void close_descriptors_above_stdio(int keep_fd) noexcept {
  // Keeping fd 5 closes [3, 4] and [6, max] in two calls; a keep_fd of 2 or less needs only one
  // range.
  if (keep_fd > 2) {
    if (close_range_of(3, static_cast<unsigned>(keep_fd) - 1) &&
        close_range_of(static_cast<unsigned>(keep_fd) + 1, ~0U)) {
      return;
    }
  } else if (close_range_of(3, ~0U)) {
    return;
  }
  // Without /proc, every number below the soft limit is closed; the limit is used only below
  // 1048576, otherwise and when unreadable 1024 is used.
  if (close_listed_descriptors(keep_fd)) return;
  struct rlimit lim {};
  int top = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 1048576) {
    top = static_cast<int>(lim.rlim_cur);
  }
  for (int fd = 3; fd < top; ++fd) {
    if (fd != keep_fd) ::close(fd);
  }
}

int64_t stat_modified_nanos(const struct ::stat& st) {
  // Example: tv_sec 2 and tv_nsec 5 give 2000000005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
}

std::optional<std::string> local_timezone_name() {
  // TZ wins when it names a zone; a leading ':' is stripped, and a value that is then empty or a
  // path starting with '/' falls through to the system files.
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
    // A link to /usr/share/zoneinfo/Europe/Berlin yields Europe/Berlin, everything after the first
    // "zoneinfo/".
    if (auto pos = s.find(marker); pos != std::string::npos) return s.substr(pos + marker.size());
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  // As a last resort, the first non-empty line of /etc/timezone is used.
  if (in && std::getline(in, line) && !line.empty()) return line;
  return std::nullopt;
}

void return_large_buffers_to_system() noexcept {
  // A fixed threshold turns off glibc's rising one, which after the first
  // large free keeps every later large buffer in the (per-thread) arenas.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void set_current_thread_name(const std::string& name) noexcept {
  char cut[16] = {};
  // At most 15 bytes are copied and the 16th stays zero, so a longer name is cut rather than
  // rejected.
  name.copy(cut, sizeof cut - 1);
  ::pthread_setname_np(::pthread_self(), cut);
}

std::optional<bool> process_is_stopped(pid_t pid) {
  // /proc/<pid>/stat: "pid (comm) S ...", the command may hold blanks and
  // parentheses, so the state follows the last closing parenthesis.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  // Example: in "12 (a) b) T 1" the last ')' is at index 8 and the state 'T' is at index 10.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  const char state = stat[close + 2];
  // 'T' is stopped by a signal and 't' is stopped under a tracer; both count as stopped.
  return state == 'T' || state == 't';
}

int open_process_exit_fd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
  // This needs pidfd_open both at build time and in the running kernel; any failure, including no
  // such process, gives -1.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

std::filesystem::path system_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

std::filesystem::path desktop_app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An XDG_DATA_HOME that is relative or empty is ignored, and HOME is used instead.
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / kDesktopAppBundleId;
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = home != nullptr ? std::filesystem::path(home) : std::filesystem::path("/");
  return base / ".local" / "share" / kDesktopAppBundleId;
}

std::string signal_name(int sig) {
  // sigabbrev_np gives "TERM" for 15 and null for a number without a name.
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(sig);
}

std::string wait_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(sig) + " (" + signal_name(sig) + ")";
    // The core-dump flag is read only for a status that ended by a signal.
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "unrecognized wait status: " + std::to_string(wait_status);
}

bool wait_status_is_success(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::vector<std::vector<std::string>> fallback_text_editors() { return {{"sensible-editor"}, {"vi"}}; }

UserServiceManager user_service_manager() { return UserServiceManager::SystemdUser; }

}  // namespace qh::platform
