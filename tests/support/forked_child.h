#pragma once
// A copy of the test process, forked to be the process under test where a
// signal is to end it: it sets itself up, says it is ready and waits until
// the test lets it go (after sending it a signal, say), then finishes.
// Without core dumps, so that SIGQUIT leaves no file behind.

#include <sys/types.h>

#include <functional>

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
  pid_t pid_ = -1;
  int go_fd_ = -1;
  bool ready_ = false;
};

}  // namespace qh::test
