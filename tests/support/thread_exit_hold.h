#pragma once
// Keeping a killed process's descriptors open for as long as a test likes:
// one of its threads is traced (ptrace PTRACE_SEIZE with PTRACE_O_TRACEEXIT)
// and stops at its exit before it gives up the process's memory and
// descriptors, so the process's listening sockets and file locks outlive
// its death until the thread is let go. Also: whether anybody waits for a
// file lock. Linux only.

#include <sys/types.h>

#include <filesystem>

namespace qh::test {

// Every call must come from the thread that made the object: that thread is
// the tracer.
class ThreadExitHold {
 public:
  // Seizes one thread of `pid` other than its first; seized() tells whether
  // one could be.
  explicit ThreadExitHold(pid_t pid);
  // Lets the thread go (release()).
  ~ThreadExitHold();
  ThreadExitHold(const ThreadExitHold&) = delete;
  ThreadExitHold& operator=(const ThreadExitHold&) = delete;

  bool seized() const { return tid_ > 0; }
  pid_t tid() const { return tid_; }
  // Waits until the thread stops at its exit (after the process was
  // killed); false when it stopped otherwise or could not be waited for.
  bool wait_exit_stop();
  // Lets the thread finish its exit; the process's descriptors then close.
  void release();

 private:
  pid_t tid_ = -1;
};

// Whether some process is blocked waiting for the whole-file lock (flock) on
// `path`, as /proc/locks lists it.
bool flock_has_waiter(const std::filesystem::path& path);

}  // namespace qh::test
