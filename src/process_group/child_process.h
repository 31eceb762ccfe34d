#pragma once
// A started child: its process id, the parent's ends of its piped standard
// streams, and its exit status once known.
//
// Waiting without blocking only looks at the exit and leaves the child
// unreaped (a zombie). While the leader of a process group is unreaped its
// id cannot be handed to another process or group, so a later kill of the
// group is guaranteed to reach only this child's group. The child is reaped
// by wait() or child_kill_group_and_reap().

#include <sys/types.h>

#include <optional>

#include "base/result.h"
#include "core/unique_fd.h"

namespace qh {

class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  // Closes the descriptors still held. The process itself is left alone, so
  // a child meant to outlive its starter can be let go.
  ~ChildProcess() = default;

  pid_t pid() const { return pid_; }

  // The parent's ends of piped streams; invalid when the stream was not
  // piped or was already taken.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  bool has_stdin() const { return stdin_.valid(); }
  bool has_stdout() const { return stdout_.valid(); }
  bool has_stderr() const { return stderr_.valid(); }
  // Closes the parent's end of the child's standard input, if held.
  void close_stdin() { stdin_.reset(); }

  // The raw wait status once the exit is known.
  std::optional<int> exit_status() const { return status_; }
  // True once the process has been reaped (its id may then be reused).
  bool reaped() const { return reaped_; }

  // Looks whether the child has exited, without blocking and without
  // reaping it. Gives the raw wait status, or nothing while it runs.
  Result<std::optional<int>> try_wait();
  // Waits for the child to end and reaps it; gives the raw wait status.
  Result<int> wait();

 private:
  pid_t pid_ = -1;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<int> status_;
  bool reaped_ = false;
};

// Sends SIGKILL to the child's process group and, unless its exit is
// already known, to the child itself; closes its standard input; then reaps
// it. Errors of these calls are ignored. The group is only signalled while
// the child is still unreaped: after a reap its id could name a stranger.
void child_kill_group_and_reap(ChildProcess& child);

}  // namespace qh
