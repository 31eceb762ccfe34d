// Starting a ChildCommand: fork, then in the child only async-signal-safe
// calls up to exec. Everything the child needs (argument and environment
// arrays, the candidate program paths) is built before the fork.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/platform.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"

namespace qh {

namespace {

// Moves a descriptor above the standard three so that placing the child's
// streams with dup2 can never overwrite another source descriptor (the
// parent may itself run with 0, 1 or 2 closed).
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return AppError::from_errno(errno);
  return UniqueFd(moved);
}

struct PipePair {
  UniqueFd read;
  UniqueFd write;
};

Result<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return AppError::from_errno(errno);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  QH_TRY_ASSIGN(r2, above_stdio(std::move(r)));
  QH_TRY_ASSIGN(w2, above_stdio(std::move(w)));
  return PipePair{std::move(r2), std::move(w2)};
}

// The files to try for the program: itself when it names a path, else each
// non-empty PATH entry joined with it.
std::vector<std::string> exec_candidates(const std::string& program, const std::vector<EnvVar>& child_env) {
  if (program.find('/') != std::string::npos) return {program};
  std::optional<std::string> path;
  for (const auto& [n, v] : child_env) {
    if (n == "PATH") {
      path = v;
      break;
    }
  }
  if (!path) {
    if (const char* p = ::getenv("PATH")) path = std::string(p);
  }
  if (!path) path = "/bin:/usr/bin";
  std::vector<std::string> out;
  std::string_view rest(*path);
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += program;
      out.push_back(std::move(candidate));
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// Writes the whole errno value to the report pipe (async-signal-safe).
void report_errno(int fd, int err) noexcept {
  const char* p = reinterpret_cast<const char*>(&err);
  size_t left = sizeof err;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

Result<ChildProcess> ChildCommand::spawn() const {
  if (program_.empty()) return AppError::from_errno(ENOENT);
  // A NUL byte would silently cut an argument short at exec.
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  bool nul = has_nul(program_);
  for (const auto& a : args_) nul = nul || has_nul(a);
  for (const auto& [n, v] : env_changes_) nul = nul || has_nul(n) || (v && has_nul(*v));
  if (nul) return AppError::from_errno(EINVAL);

  // Arrays for exec, built before the fork.
  std::vector<std::string> argv_store;
  argv_store.reserve(args_.size() + 1);
  argv_store.push_back(program_);
  for (const auto& a : args_) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::vector<EnvVar> env = resolved_env();
  std::vector<std::string> env_store;
  env_store.reserve(env.size());
  for (const auto& [n, v] : env) env_store.push_back(n + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::vector<std::string> candidates = exec_candidates(program_, env);
  const std::string cwd = cwd_ ? cwd_->string() : std::string();

  // Descriptors for the child's streams, and the parent's pipe ends.
  UniqueFd null_fd;
  if (stdin_ == Stdio::Null || stdout_ == Stdio::Null || stderr_ == Stdio::Null) {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return AppError::from_errno(errno);
    QH_TRY_ASSIGN(moved, above_stdio(UniqueFd(fd)));
    null_fd = std::move(moved);
  }
  UniqueFd child_side[3];
  UniqueFd parent_side[3];
  const Stdio modes[3] = {stdin_, stdout_, stderr_};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    QH_TRY_ASSIGN(p, make_pipe());
    if (i == 0) {
      child_side[i] = std::move(p.read);
      parent_side[i] = std::move(p.write);
    } else {
      child_side[i] = std::move(p.write);
      parent_side[i] = std::move(p.read);
    }
  }
  int source[3];
  for (int i = 0; i < 3; ++i) {
    source[i] = modes[i] == Stdio::Pipe ? child_side[i].get() : modes[i] == Stdio::Null ? null_fd.get() : -1;
  }

  QH_TRY_ASSIGN(report, make_pipe());
  const ProcessGrouping grouping = grouping_;

  const pid_t pid = ::fork();
  if (pid < 0) return AppError::from_errno(errno);
  if (pid == 0) {
    const int report_fd = report.write.get();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored SIGPIPE would survive exec and change how pipelines end.
    signal(SIGPIPE, SIG_DFL);
    if (grouping == ProcessGrouping::NewSession && ::setsid() < 0) {
      report_errno(report_fd, errno);
      _exit(127);
    }
    if (grouping == ProcessGrouping::NewProcessGroup && ::setpgid(0, 0) != 0) {
      report_errno(report_fd, errno);
      _exit(127);
    }
    for (int i = 0; i < 3; ++i) {
      if (source[i] >= 0 && ::dup2(source[i], i) < 0) {
        report_errno(report_fd, errno);
        _exit(127);
      }
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      report_errno(report_fd, errno);
      _exit(127);
    }
    platform::close_descriptors_above_stdio(report_fd);
    int err = ENOENT;
    bool denied = false;
    for (const auto& c : candidates) {
      ::execve(c.c_str(), argv.data(), envp.data());
      err = errno;
      if (err == EACCES) {
        denied = true;
      } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
        break;
      }
    }
    if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
    report_errno(report_fd, err);
    _exit(127);
  }

  // Parent: the child's ends are not ours to keep.
  report.write.reset();
  for (auto& fd : child_side) fd.reset();
  null_fd.reset();

  int child_err = 0;
  size_t got = 0;
  char* dst = reinterpret_cast<char*>(&child_err);
  while (got < sizeof child_err) {
    const ssize_t n = ::read(report.read.get(), dst + got, sizeof child_err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return AppError::from_errno(got == sizeof child_err ? child_err : EIO);
  }
  return ChildProcess(pid, std::move(parent_side[0]), std::move(parent_side[1]), std::move(parent_side[2]));
}

}  // namespace qh
