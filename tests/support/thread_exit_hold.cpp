/*
 * Holds one thread of another process at its exit with ptrace: the constructor seizes the first
 * non-main thread it can with exit events traced, wait_exit_stop waits for that exit stop, and
 * release (also run by the destructor) detaches the thread so its exit goes on; flock_has_waiter
 * reports whether anyone waits for a file's lock.
 */
#include "support/thread_exit_hold.h"

#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>

#include "platform/flock_list.h"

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
    // __WALL lets waitpid report a traced thread, which is a clone child rather than an ordinary
    // one.
    got = ::waitpid(tid_, &status, __WALL);
  } while (got < 0 && errno == EINTR);
  // An exit-event stop puts SIGTRAP, with PTRACE_EVENT_EXIT shifted above it, into bits 8 and up.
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
  // Reset, so that later calls, the destructor's included, do nothing.
  tid_ = -1;
}

bool flock_has_waiter(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const auto entries = platform::flock_entries(st);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(), [](const platform::FlockEntry& e) { return e.waiting; });
}

}  // namespace qh::test
