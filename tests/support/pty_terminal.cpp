/*
 * Starts a program in a new session whose controlling terminal is a fresh pseudo-terminal,
 * optionally with standard input on a second one. A reader thread appends everything from the
 * output master to output_ under mu_ and wakes waiters through cv_. Tests type into the input
 * side, wait for text, and wait for the exit. wait_exit reaps the child and then pushes a mark
 * through the terminal so all earlier output has been read; the reader removes that mark. The
 * destructor kills and reaps a child still running, then uses the stop pipe to end the reader.
 */
#include "support/pty_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/fd_io.h"

namespace qh::test {

namespace {

// Close-on-exec keeps these descriptors out of the started program except as the copies made on 0,
// 1 and 2.
void open_pair(int& master, int& slave, uint16_t cols, uint16_t rows) {
  struct winsize ws {};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
}

}  // namespace

PtyTerminal::PtyTerminal(PtyRunOptions o) {
  open_pair(master_, slave_, o.cols, o.rows);
  if (o.separate_input) open_pair(input_master_, input_slave_, o.cols, o.rows);
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  // argv and envp are built before fork, so the child only makes system calls before execve. The
  // program sees only o.env, not the test's environment.
  std::vector<std::string> argv_s{o.program};
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : o.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = o.cwd ? o.cwd->string() : std::string();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave_, TIOCSCTTY, 0);
    ::dup2(input_slave_ >= 0 ? input_slave_ : slave_, 0);
    ::dup2(slave_, 1);
    ::dup2(slave_, 2);
    // Failures in the child end with _exit: 126 when cwd cannot be entered and 127 when execve
    // fails. _exit skips the parent's exit handlers and stdio buffers.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    // Ignored signals and the blocked mask survive execve, so both are reset in case the test
    // process changed them.
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  reader_ = std::thread([this] { read_loop(); });
}

PtyTerminal::~PtyTerminal() {
  // Killing the group and the pid itself also reaches a program that left its group; waitpid is
  // retried on EINTR until the child is reaped.
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  (void)!::write(stop_[1], "x", 1);
  reader_.join();
  for (int fd : {master_, slave_, input_master_, input_slave_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void PtyTerminal::read_loop() {
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> hold(mu_);
        const size_t before = output_.size();
        output_.append(buf, static_cast<size_t>(n));
        if (!drain_mark_.empty() && !drained_) {
          // The mark may have come in two reads.
          const size_t from = before >= drain_mark_.size() ? before - drain_mark_.size() + 1 : 0;
          const size_t at = output_.find(drain_mark_, from);
          if (at != std::string::npos) {
            output_.erase(at, drain_mark_.size());
            drained_ = true;
          }
        }
        cv_.notify_all();
        continue;
      }
      // Reached on end of file or an error other than EINTR.
      if (n < 0 && errno == EINTR) continue;
      if (fds[1].revents == 0) {
        // The other side is gone and nothing is left: wait to be stopped.
        pollfd stop{stop_[0], POLLIN, 0};
        ::poll(&stop, 1, -1);
      }
      return;
    }
    if (fds[1].revents != 0) return;
  }
}

void PtyTerminal::type(std::string_view bytes) {
  if (!write_all(input_master_ >= 0 ? input_master_ : master_, bytes).ok()) {
    throw std::runtime_error("write to the terminal");
  }
}

void PtyTerminal::close_input() {
  if (input_master_ < 0) throw std::runtime_error("no separate input terminal");
  ::close(input_master_);
  // Afterwards type() falls back to master_, which is the program's output terminal.
  input_master_ = -1;
  ::close(input_slave_);
  input_slave_ = -1;
}

void PtyTerminal::resize(uint16_t cols, uint16_t rows) {
  struct winsize ws {};
  ws.ws_col = cols;
  ws.ws_row = rows;
  ::ioctl(master_, TIOCSWINSZ, &ws);
  // Both terminals get the new size, so the program sees it on stdin and stdout alike.
  if (input_master_ >= 0) ::ioctl(input_master_, TIOCSWINSZ, &ws);
}

struct termios PtyTerminal::modes() const {
  struct termios t {};
  ::tcgetattr(input_slave_ >= 0 ? input_slave_ : slave_, &t);
  return t;
}

std::string PtyTerminal::output() const {
  std::lock_guard<std::mutex> hold(mu_);
  return output_;
}

size_t PtyTerminal::output_size() const {
  std::lock_guard<std::mutex> hold(mu_);
  return output_.size();
}

bool PtyTerminal::wait_for(std::string_view text, std::chrono::milliseconds limit, size_t from) const {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, limit, [&] {
    // A from beyond the output received so far simply waits for more output.
    return output_.size() >= from && output_.find(text, from) != std::string::npos;
  });
}

std::optional<int> PtyTerminal::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const bool ended = test::wait_for(
      [&] {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r != pid_) return false;
        // A normal exit gives its code; a death by signal gives 128 plus the signal, for example
        // 137 for SIGKILL. Storing status_ here makes later calls return at once and keeps the
        // destructor from killing again.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  if (!ended) return std::nullopt;
  // What the program wrote last may still be on its way through the
  // terminal when it has ended. A mark written now at the program's end of
  // the terminal comes out behind all of it, so once the mark is read, so is
  // everything the program wrote.
  {
    std::lock_guard<std::mutex> hold(mu_);
    // The pid in the mark makes it unlikely to appear in the program's own output.
    drain_mark_ = "[quillhart test terminal " + std::to_string(pid_) + ": all read]";
  }
  // Written at the slave end from this process, the mark passes the same line discipline as the
  // program's output and reaches the master behind it.
  if (!write_all(slave_, drain_mark_).ok()) throw std::runtime_error("write to the terminal");
  std::unique_lock<std::mutex> hold(mu_);
  // Throws if the mark is not read within the limit. drained_ is never reset, and status_ makes
  // later calls return before this point.
  if (!cv_.wait_for(hold, limit, [&] { return drained_; })) throw std::runtime_error("terminal output not drained");
  return status_;
}

std::unique_ptr<PtyTerminal> start_on_terminal(const Sandbox& sb, PtyRunOptions options) {
  auto merged = sb.env;
  // The options' variables override the sandbox's, which form the base since the program gets no
  // other environment.
  for (auto& [k, v] : options.env) merged[k] = v;
  options.env = std::move(merged);
  if (!options.cwd) options.cwd = sb.work();
  return std::make_unique<PtyTerminal>(std::move(options));
}

}  // namespace qh::test
