#include "process_group/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace qh {

namespace {

// The raw wait status the kernel would report for an exit described by
// waitid(), so callers can use the usual W* macros.
int wait_status_from(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return 0;
  }
}

}  // namespace

Result<std::optional<int>> ChildProcess::try_wait() {
  if (status_) return status_;
  siginfo_t info{};
  for (;;) {
    info = siginfo_t{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno != EINTR) return AppError::from_errno(errno);
  }
  if (info.si_pid == 0) return std::optional<int>();
  status_ = wait_status_from(info);
  return status_;
}

Result<int> ChildProcess::wait() {
  if (reaped_) {
    // Collected elsewhere (ECHILD) leaves no status to give.
    if (!status_) return AppError::from_errno(ECHILD);
    return *status_;
  }
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) == pid_) break;
    if (errno == EINTR) continue;
    // Someone else reaped it; the id is no longer ours either way.
    if (errno == ECHILD) reaped_ = true;
    return AppError::from_errno(errno);
  }
  status_ = status;
  reaped_ = true;
  return status;
}

void child_kill_group_and_reap(ChildProcess& child) {
  if (!child.reaped()) {
    ::kill(-child.pid(), SIGKILL);
    if (!child.exit_status()) ::kill(child.pid(), SIGKILL);
  }
  child.close_stdin();
  (void)child.wait();
}

}  // namespace qh
