#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "platform/platform.h"

namespace qh::platform {

namespace {

// Closes a descriptor unless it is -1 (for the error paths).
void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// A close-on-exec copy of `fd` numbered above 2, so that placing the child's
// standard streams can never overwrite it; the original is closed.
Result<int> move_above_stdio(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  if (moved < 0) return AppError::from_errno(err);
  return moved;
}

struct winsize to_winsize(WindowSize size) {
  struct winsize ws {};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  return ws;
}

// Runs in the forked child: only async-signal-safe calls up to exec.
// `report` is the child's end of a socket pair: the exec's error goes out on
// it and, when `gated`, the parent's go-ahead comes in on it.
[[noreturn]] void start_on_slave(int slave, const ExecImage& image, const char* cwd, int report, bool gated) noexcept {
  // Whatever the parent ignored or handled, the program starts with the
  // defaults (a handler would not survive exec; an ignored signal would).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setsid() < 0) exec_fail_and_report(report, errno);
  if (::ioctl(slave, TIOCSCTTY, 0) != 0) exec_fail_and_report(report, errno);
  for (int target = 0; target < 3; ++target) {
    if (::dup2(slave, target) < 0) exec_fail_and_report(report, errno);
  }
  if (cwd[0] != '\0' && ::chdir(cwd) != 0) exec_fail_and_report(report, errno);
  // Nothing of the parent's stays open while the child waits below, so a
  // waiting child never keeps another one's terminal or channel alive.
  close_descriptors_above_stdio(report);
  if (gated) {
    // The program runs only once the parent lets it: one byte. The end of
    // the channel without one (the parent refused, or is gone) ends the child.
    char go = 0;
    ssize_t n;
    while ((n = ::read(report, &go, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) exec_fail_and_report(report, ECANCELED);
  }
  exec_image_or_report(image, report);
}

}  // namespace

Result<PtyDescriptors> pty_open(WindowSize size) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return AppError::from_errno(errno, "could not open a pseudo-terminal");
  const auto fail = [&](const char* what) {
    const int err = errno;
    close_quietly(master);
    return AppError::from_errno(err, what);
  };
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return fail("could not unlock the pseudo-terminal");
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return fail("could not name the pseudo-terminal");
  const struct winsize ws = to_winsize(size);
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return fail("could not size the pseudo-terminal");
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail("could not open the pseudo-terminal's terminal side");
  return PtyDescriptors{master, slave};
}

Result<pid_t> pty_spawn(int slave_fd, const ExecImage& image, const std::string& cwd,
                        const std::function<bool(pid_t)>& before_exec) {
  // A copy numbered above 2, so that dup2 onto 0 to 2 always makes a new
  // descriptor without close-on-exec.
  const int slave = ::fcntl(slave_fd, F_DUPFD_CLOEXEC, 3);
  if (slave < 0) return AppError::from_errno(errno);
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    const int err = errno;
    ::close(slave);
    return AppError::from_errno(err);
  }
  auto parent_end = move_above_stdio(channel[0]);
  auto child_end = move_above_stdio(channel[1]);
  if (!parent_end.ok() || !child_end.ok()) {
    ::close(slave);
    if (parent_end.ok()) ::close(*parent_end);
    if (child_end.ok()) ::close(*child_end);
    return AppError::from_errno(EMFILE);
  }
  const pid_t pid = ::fork();
  if (pid == 0) start_on_slave(slave, image, cwd.c_str(), *child_end, static_cast<bool>(before_exec));
  const int fork_err = errno;
  ::close(*child_end);
  ::close(slave);
  if (pid < 0) {
    ::close(*parent_end);
    return AppError::from_errno(fork_err);
  }
  if (before_exec) {
    if (before_exec(pid)) {
      const char go = 1;
      while (::send(*parent_end, &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
      }
    } else {
      ::shutdown(*parent_end, SHUT_WR);
    }
  }
  const int child_err = read_exec_report(*parent_end);
  ::close(*parent_end);
  if (child_err != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return AppError::from_errno(child_err);
  }
  return pid;
}

Result<size_t> pty_read(int master_fd, char* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::read(master_fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EIO) return size_t{0};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return AppError::from_errno(errno);
    // A master opened non-blocking (for time-limited input) is waited on.
    struct pollfd p {
      master_fd, POLLIN, 0
    };
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return AppError::from_errno(errno);
  }
}

Result<size_t> pty_read_ready(int master_fd, char* buf, size_t len) {
  struct pollfd p {
    master_fd, POLLIN, 0
  };
  int ready;
  while ((ready = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  if (ready < 0) return AppError::from_errno(errno);
  if (ready == 0 || (p.revents & POLLIN) == 0) return size_t{0};
  for (;;) {
    const ssize_t n = ::read(master_fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EIO || errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return AppError::from_errno(errno);
  }
}

Status terminal_set_window_size(int fd, WindowSize size) {
  const struct winsize ws = to_winsize(size);
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return AppError::from_errno(errno);
  return ok_status();
}

Result<WindowSize> terminal_window_size(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return AppError::from_errno(errno);
  return WindowSize{ws.ws_col, ws.ws_row};
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

bool terminal_output_is_raw(int fd) {
  struct termios t {};
  if (::tcgetattr(fd, &t) != 0) return false;
  return (t.c_oflag & OPOST) == 0 || (t.c_oflag & ONLCR) == 0;
}

std::string default_shell(const std::optional<std::string>& shell_var) {
  if (shell_var && !shell_var->empty()) return *shell_var;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && found->pw_shell[0] != '\0') {
    return found->pw_shell;
  }
  return "/bin/sh";
}

SavedTerminalMode::SavedTerminalMode() = default;
SavedTerminalMode::~SavedTerminalMode() = default;
SavedTerminalMode::SavedTerminalMode(SavedTerminalMode&&) noexcept = default;
SavedTerminalMode& SavedTerminalMode::operator=(SavedTerminalMode&&) noexcept = default;

Result<SavedTerminalMode> terminal_enter_raw_mode(int fd) {
  SavedTerminalMode saved;
  saved.settings_ = std::make_unique<struct termios>();
  if (::tcgetattr(fd, saved.settings_.get()) != 0) return AppError::from_errno(errno);
  struct termios raw = *saved.settings_;
  ::cfmakeraw(&raw);
  while (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    if (errno != EINTR) return AppError::from_errno(errno);
  }
  return saved;
}

Status terminal_restore_mode(int fd, const SavedTerminalMode& saved) {
  if (!saved.settings_) return ok_status();
  while (::tcsetattr(fd, TCSADRAIN, saved.settings_.get()) != 0) {
    if (errno != EINTR) return AppError::from_errno(errno);
  }
  return ok_status();
}

}  // namespace qh::platform
