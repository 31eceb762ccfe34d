#pragma once
// A copy of the test process, forked to be the process under test where a
// signal is to end it: it sets itself up, says it is ready and waits until
// the test lets it go (after sending it a signal, say), then finishes.
// Without core dumps, so that SIGQUIT leaves no file behind, and with SIGINT,
// SIGTERM, SIGHUP and SIGQUIT at their defaults however the suite was
// started. Or a fresh process: a program executed in the child, which says
// it is ready and waits the same way through two descriptors.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qh::test {

// How the child ended.
struct ForkedChildEnd {
  int signal = 0;      // the signal that ended it, or 0
  int exit_code = -1;  // its exit status when it exited
};

class ForkedChild {
 public:
  // Forks. The child runs `prepare` (false: it exits with status 100), says
  // it is ready and waits; once let go it exits with what `finish` returns.
  // Only the child runs them; they must not return into the test.
  explicit ForkedChild(const std::function<bool()>& prepare, const std::function<int()>& finish = [] { return 0; });
  // The descriptors of an executed program: it writes a byte to the first
  // when it is ready, then reads the second until its end, which is when
  // the test lets it go.
  static constexpr int kReadyFd = 3;
  static constexpr int kGoFd = 4;
  // Forks and executes `program` with `args` (its own name first) in the
  // child, nothing of this process's state carried over but its
  // environment and the four signals' defaults.
  ForkedChild(const std::string& program, const std::vector<std::string>& args);
  // A child still there is killed and reaped.
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  // Whether the child prepared itself and waits.
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Sends `sig` to the child. A signal sent before end() is handled before
  // the child can finish.
  void signal(int sig) const;
  // Lets the child finish and reaps it.
  ForkedChildEnd end();

 private:
  // Forks; the child runs `in_child` with the write end of the ready pipe
  // and the read end of the go pipe, and never returns.
  void start(const std::function<void(int ready, int go)>& in_child);

  pid_t pid_ = -1;
  int go_fd_ = -1;
  bool ready_ = false;
};

// What a forked child whose descriptors 1 and 2 are pipes wrote to each,
// and how it ended.
struct ChildOutput {
  std::string out;
  std::string err;
  ForkedChildEnd end;
};

// Runs `body` in a forked child whose standard output and standard error
// are pipes read here, and collects what reached each. The child exits 0
// after `body`, unless `body` ends it first. For a few bytes on each: the
// pipes are read once the child has ended.
ChildOutput run_in_child(const std::function<void()>& body);

}  // namespace qh::test
