// Starting a ChildCommand: vfork, then in the child only async-signal-safe
// calls up to exec. Everything the child needs (argument and environment
// arrays, the candidate program paths) is built before the vfork.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/child_exec.h"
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

// Whether any text bound for exec holds a NUL byte.
bool holds_nul(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::optional<std::string>>>& env_changes) {
  bool nul = platform::exec_text_holds_nul(program);
  for (const auto& a : args) nul = nul || platform::exec_text_holds_nul(a);
  for (const auto& [n, v] : env_changes) {
    nul = nul || platform::exec_text_holds_nul(n) || (v && platform::exec_text_holds_nul(*v));
  }
  return nul;
}

// The descriptors the child's three streams come from (-1: inherited), and
// the parent's ends of the pipes.
struct ChildStreams {
  UniqueFd null_fd;
  UniqueFd child_side[3];
  UniqueFd parent_side[3];
  int source[3] = {-1, -1, -1};
};

Result<ChildStreams> open_child_streams(const Stdio (&modes)[3], const ChildCommand& command) {
  ChildStreams streams;
  if (modes[0] == Stdio::Null || modes[1] == Stdio::Null || modes[2] == Stdio::Null) {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return AppError::from_errno(errno);
    QH_TRY_ASSIGN(moved, above_stdio(UniqueFd(fd)));
    streams.null_fd = std::move(moved);
  }
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    QH_TRY_ASSIGN(p, make_pipe());
    // The child reads its standard input and writes the other two.
    streams.child_side[i] = std::move(i == 0 ? p.read : p.write);
    streams.parent_side[i] = std::move(i == 0 ? p.write : p.read);
  }
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Fd) continue;
    // A copy above the standard three, so that placing the streams cannot
    // overwrite it.
    const int copy = ::fcntl(command.stream_fd(i), F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return AppError::from_errno(errno);
    streams.child_side[i] = UniqueFd(copy);
  }
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe || modes[i] == Stdio::Fd) streams.source[i] = streams.child_side[i].get();
    if (modes[i] == Stdio::Null) streams.source[i] = streams.null_fd.get();
  }
  return streams;
}

// Everything the forked child needs, prepared before the fork.
struct ChildPlan {
  const platform::ExecImage& image;
  const std::string& cwd;
  const int* source;  // three entries
  ProcessGrouping grouping;
  const std::optional<uint64_t>& file_size_limit;
  int report_fd;
};

// Runs in the child of the vfork: only async-signal-safe calls up to exec,
// none of which allocates or writes to memory the parent reads. Any failure is
// written to the report pipe before the child exits.
[[noreturn]] void exec_child(const ChildPlan& plan) noexcept {
  platform::default_caught_signals();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored SIGPIPE would survive exec and change how pipelines end.
  signal(SIGPIPE, SIG_DFL);
  if (plan.grouping == ProcessGrouping::NewSession && ::setsid() < 0)
    platform::exec_fail_and_report(plan.report_fd, errno);
  if (plan.grouping == ProcessGrouping::NewProcessGroup && ::setpgid(0, 0) != 0) {
    platform::exec_fail_and_report(plan.report_fd, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (plan.source[i] >= 0 && ::dup2(plan.source[i], i) < 0) platform::exec_fail_and_report(plan.report_fd, errno);
  }
  if (plan.file_size_limit) platform::limit_file_size_or_report(*plan.file_size_limit, plan.report_fd);
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) platform::exec_fail_and_report(plan.report_fd, errno);
  platform::close_descriptors_above_stdio(plan.report_fd);
  platform::exec_image_or_report(plan.image, plan.report_fd);
}

}  // namespace

Status ChildCommand::exec_in_place() const {
  if (program_.empty()) return AppError::from_errno(ENOENT);
  if (holds_nul(program_, args_, env_changes_)) return AppError::from_errno(EINVAL);
  const platform::ExecImage image(program_, args_, resolved_env());
  return AppError::from_errno(platform::exec_image_in_place(image));
}

Result<ChildProcess> ChildCommand::spawn() const {
  if (program_.empty()) return AppError::from_errno(ENOENT);
  if (holds_nul(program_, args_, env_changes_)) return AppError::from_errno(EINVAL);

  const std::vector<EnvVar> env = resolved_env();
  const platform::ExecImage image(program_, args_, env);
  const std::string cwd = cwd_ ? cwd_->string() : std::string();
  const Stdio modes[3] = {stdin_, stdout_, stderr_};
  QH_TRY_ASSIGN(streams, open_child_streams(modes, *this));
  QH_TRY_ASSIGN(report, make_pipe());
  const ChildPlan plan{image, cwd, streams.source, grouping_, file_size_limit_, report.write.get()};

  // The child borrows this process's memory until it executes, so starting a
  // program copies no page tables (a sanitizer build has large ones) and
  // leaves no copy-on-write faults behind. Every signal stays blocked across
  // the vfork, so no handler of ours runs in the child; it restores the
  // defaults before it unblocks them.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(plan);
  const int vfork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return AppError::from_errno(vfork_errno);

  // Parent: the child's ends are not ours to keep.
  report.write.reset();
  for (auto& fd : streams.child_side) fd.reset();
  streams.null_fd.reset();

  if (const int child_err = platform::read_exec_report(report.read.get()); child_err != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return AppError::from_errno(child_err);
  }
  return ChildProcess(pid, std::move(streams.parent_side[0]), std::move(streams.parent_side[1]),
                      std::move(streams.parent_side[2]));
}

}  // namespace qh
