#include "support/thread_exit_hold.h"

#include <fmt/format.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

namespace qh::test {

namespace fs = std::filesystem;

ThreadExitHold::ThreadExitHold(pid_t pid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (tid == pid) continue;
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)) == 0) {
      tid_ = tid;
      return;
    }
  }
}

ThreadExitHold::~ThreadExitHold() { release(); }

bool ThreadExitHold::wait_exit_stop() {
  if (tid_ <= 0) return false;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(tid_, &status, __WALL);
  } while (got < 0 && errno == EINTR);
  return got == tid_ && WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8));
}

void ThreadExitHold::release() {
  if (tid_ <= 0) return;
  // Fails when the thread is not stopped (the process was never killed):
  // then it is interrupted first so that it can be let go.
  if (::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr) != 0 && errno == ESRCH) {
    if (::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) == 0) {
      int status = 0;
      (void)::waitpid(tid_, &status, __WALL);
      (void)::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
    }
  }
  tid_ = -1;
}

bool flock_has_waiter(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // "1: -> FLOCK  ADVISORY  WRITE 4242 00:2a:12345 0 EOF" is a waiter; the
  // field after the pid is major:minor:inode.
  const std::string inode = fmt::format(":{}", st.st_ino);
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string index, arrow, kind;
    fields >> index >> arrow >> kind;
    if (arrow != "->" || kind != "FLOCK") continue;
    std::string mode, access, pid, device;
    fields >> mode >> access >> pid >> device;
    if (device.size() > inode.size() && device.ends_with(inode)) return true;
  }
  return false;
}

}  // namespace qh::test
