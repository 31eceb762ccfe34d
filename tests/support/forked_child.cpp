#include "support/forked_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fd_io.h"
#include "support/signal_defaults.h"

namespace qh::test {

namespace {

// Reads one byte, through interruptions: whether one came (false at the end
// of the stream).
bool read_byte(int fd) {
  char byte = 0;
  ssize_t n;
  while ((n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

}  // namespace

ForkedChild::ForkedChild(const std::function<bool()>& prepare, const std::function<int()>& finish) {
  start([&](int ready, int go) {
    if (!prepare()) ::_exit(100);
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) ::_exit(101);
    // The test closes its end to let the child go; a signal sent before that
    // is handled on the way back from this read.
    read_byte(go);
    ::_exit(finish());
  });
}

ForkedChild::ForkedChild(const std::string& program, const std::vector<std::string>& args) {
  start([&](int ready, int go) {
    // Moved to their places without close-on-exec, so the program keeps
    // them; by way of numbers above both, as either may stand at the other's.
    const int ready_high = ::fcntl(ready, F_DUPFD_CLOEXEC, 10);
    const int go_high = ::fcntl(go, F_DUPFD_CLOEXEC, 10);
    if (ready_high < 0 || go_high < 0 || ::dup2(ready_high, kReadyFd) < 0 || ::dup2(go_high, kGoFd) < 0) ::_exit(102);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(103);
  });
}

void ForkedChild::start(const std::function<void(int ready, int go)>& in_child) {
  int ready[2];
  int go[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(go, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    const struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    default_termination_signals();
    in_child(ready[1], go[0]);
    ::_exit(104);
  }
  ::close(ready[1]);
  ::close(go[0]);
  if (pid_ < 0) {
    ::close(ready[0]);
    ::close(go[1]);
    throw std::runtime_error("fork failed");
  }
  go_fd_ = go[1];
  ready_ = read_byte(ready[0]);
  ::close(ready[0]);
}

ForkedChild::~ForkedChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    end();
  }
  if (go_fd_ >= 0) ::close(go_fd_);
}

void ForkedChild::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

ForkedChildEnd ForkedChild::end() {
  ForkedChildEnd out;
  if (pid_ <= 0) return out;
  if (go_fd_ >= 0) {
    ::close(go_fd_);
    go_fd_ = -1;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  return out;
}

ChildOutput run_in_child(const std::function<void()>& body) {
  // Nothing this process still buffers is written again by the child.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0) return {};
  if (::pipe(err_pipe) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return {};
  }
  ForkedChild child(
      [&] {
        const bool moved = ::dup2(out_pipe[1], STDOUT_FILENO) >= 0 && ::dup2(err_pipe[1], STDERR_FILENO) >= 0;
        for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        return moved;
      },
      [&] {
        body();
        return 0;
      });
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ChildOutput got;
  // The child writes a few bytes to each pipe and ends: the pipes hold them
  // until they are read here.
  got.end = child.end();
  auto out = qh::read_all(out_pipe[0]);
  auto err = qh::read_all(err_pipe[0]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (out.ok()) got.out = *out;
  if (err.ok()) got.err = *err;
  return got;
}

}  // namespace qh::test
