/*
 * Starts programs on a pseudo-terminal and ends them. The terminal supplies the child's streams,
 * so the returned ChildProcess carries no pipes. Text bound for exec is checked before anything
 * starts, an optional hook runs with the new pid before the program does, and ending is hang-up
 * first and kill afterwards, leaving reaping to the ChildProcess owner.
 */
#include "process_group/pty_child.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "process_group/child_command.h"

namespace qh {

namespace {

// Together these bound the grace after SIGHUP to about 5 × 50 = 250 ms.
constexpr int kEndChecks = 5;
constexpr auto kEndCheckInterval = std::chrono::milliseconds(50);

// A failed exit check counts as still running, so that child is still signalled rather than
// skipped.
bool still_running(ChildProcess& child) {
  auto status = child.try_wait();
  return !status.ok() || !status->has_value();
}

}  // namespace

Result<PtyPair> pty_open_pair(platform::WindowSize size) {
  QH_TRY_ASSIGN(fds, platform::pty_open(size));
  return PtyPair{UniqueFd(fds.master), UniqueFd(fds.slave)};
}

Result<ChildProcess> pty_start_child(const ChildCommand& command, const UniqueFd& slave,
                                     const std::function<Status(pid_t)>& before_program) {
  // Exec takes C strings, so an embedded NUL would silently cut an argument short; such text fails
  // with EINVAL before any process exists.
  for (const auto& a : command.arguments()) {
    if (platform::exec_text_holds_nul(a)) return AppError::from_errno(EINVAL);
  }
  for (const auto& [name, value] : command.env_changes()) {
    if (platform::exec_text_holds_nul(name) || (value && platform::exec_text_holds_nul(*value))) {
      return AppError::from_errno(EINVAL);
    }
  }
  if (platform::exec_text_holds_nul(command.program())) return AppError::from_errno(EINVAL);
  const std::vector<EnvVar> env = command.resolved_env();
  const bool shell = command.program().empty();
  // The shell is chosen from the environment the child will get, not from this process's own
  // SHELL.
  const std::string program = shell ? platform::default_shell(command.resolved_env_value("SHELL")) : command.program();
  const platform::ExecImage image(program, shell ? std::vector<std::string>{} : command.arguments(), env);
  // An empty string tells the spawner to stay in this process's working directory.
  const std::string cwd = command.working_dir() ? command.working_dir()->string() : std::string();
  Status hook = ok_status();
  // The spawner's gate only answers yes or no, so the hook's full Status is captured by reference
  // in `hook`; with no hook the gate stays empty.
  std::function<bool(pid_t)> gate;
  if (before_program) {
    gate = [&](pid_t started) {
      hook = before_program(started);
      return hook.ok();
    };
  }
  auto pid = platform::pty_spawn(slave.get(), image, cwd, gate);
  // Checked before `pid`, so a hook that refused returns its own error rather than the spawn
  // failure it caused.
  if (!hook.ok()) return std::move(hook).error();
  if (!pid.ok()) return std::move(pid).error();
  return ChildProcess(*pid, UniqueFd(), UniqueFd(), UniqueFd());
}

Result<UniqueFd> duplicate_handle(int fd) {
  // The lowest free descriptor from 3 upward, so the copy never lands on a standard stream.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return AppError::from_errno(errno);
  return UniqueFd(copy);
}

void pty_child_end(ChildProcess& child) { pty_children_end({&child}); }

void pty_children_end(const std::vector<ChildProcess*>& children) {
  std::vector<ChildProcess*> running;
  for (ChildProcess* child : children) {
    // Already reaped or already exited children get no signal and no wait.
    if (child->reaped() || !still_running(*child)) continue;
    ::kill(child->pid(), SIGHUP);
    running.push_back(child);
  }
  // The loop stops early once every signalled child has exited, so cooperative children cost at
  // most one 50 ms pause per check they need.
  for (int i = 0; i < kEndChecks && !running.empty(); ++i) {
    std::this_thread::sleep_for(kEndCheckInterval);
    std::erase_if(running, [](ChildProcess* child) { return !still_running(*child); });
  }
  for (ChildProcess* child : running) ::kill(child->pid(), SIGKILL);
}

}  // namespace qh
