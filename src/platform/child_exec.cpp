/*
 * Builds everything a program start needs before the fork, then provides the child and parent
 * halves of exec. ExecImage copies the program, arguments and environment into owned strings,
 * points the argv and envp arrays at them and fixes the candidate file paths, so the child only
 * walks ready-made data. In the child, exec_image_or_report tries each candidate in turn; on
 * failure it writes errno to the report pipe and exits with 127, and the signal and file-size
 * helpers report in the same way. The parent calls read_exec_report to learn whether the exec
 * succeeded.
 */
#include "platform/child_exec.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qh::platform {

namespace {

// Writes the whole errno value to the report pipe (async-signal-safe).
void report_errno(int fd, int err) noexcept {
  const char* p = reinterpret_cast<const char*>(&err);
  size_t left = sizeof err;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // An error other than EINTR, or a zero-byte write, ends the attempt silently; a short write
    // advances past what was written and sends the rest.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::vector<std::string> exec_path_candidates(const std::string& program, std::string_view path) {
  // Any slash, even in "./tool", means no PATH search.
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> out;
  std::string_view rest = path;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Empty PATH entries are skipped rather than meaning the current directory: for ls,
    // "/usr/bin::/bin" gives /usr/bin/ls and /bin/ls.
    if (!dir.empty()) {
      std::string candidate(dir);
      // A slash is added only when the entry lacks one, so "/opt/" and "/opt" both give "/opt/ls".
      if (candidate.back() != '/') candidate += '/';
      candidate += program;
      out.push_back(std::move(candidate));
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

ExecImage::ExecImage(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env) {
  argv_store_.reserve(args.size() + 1);
  argv_store_.push_back(program);
  for (const auto& a : args) argv_store_.push_back(a);
  // Pointers are taken only once argv_store_ is final; the reserve above also keeps the vector
  // from reallocating, which would move short strings and invalidate their data().
  for (auto& a : argv_store_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  env_store_.reserve(env.size());
  std::optional<std::string> path;
  for (const auto& [n, v] : env) {
    env_store_.push_back(n + "=" + v);
    // If `env` names PATH twice, the first entry wins.
    if (!path && n == "PATH") path = v;
  }
  for (auto& e : env_store_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
  if (!path) {
    if (const char* p = ::getenv("PATH")) path = std::string(p);
  }
  // Candidates are fixed here, so a later change to PATH does not affect this image.
  candidates_ = exec_path_candidates(program, path.value_or("/bin:/usr/bin"));
}

bool exec_text_holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

void exec_fail_and_report(int report_fd, int err) noexcept {
  report_errno(report_fd, err);
  _exit(127);
}

int exec_image_in_place(const ExecImage& image) noexcept {
  // With no candidates at all, as when the PATH list is empty, the result is ENOENT.
  int err = ENOENT;
  bool denied = false;
  for (const auto& c : image.candidates()) {
    ::execve(c.c_str(), image.argv(), image.envp());
    err = errno;
    // EACCES is remembered and the search goes on, since a later directory may hold an executable
    // copy; the listed lookup errors also continue, and any other error stops the search.
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      break;
    }
  }
  // Example: /a/tool is not executable and /b/tool does not exist; the last errno is ENOENT, but
  // EACCES is returned.
  if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  return err;
}

void exec_image_or_report(const ExecImage& image, int report_fd) noexcept {
  exec_fail_and_report(report_fd, exec_image_in_place(image));
}

void default_caught_signals() noexcept {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    // Numbers the C library keeps for itself are refused; they stay as they are.
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    // Only handlers the process installed are reset; default and ignored dispositions are left
    // alone, so an ignored signal stays ignored across exec.
    if ((current.sa_flags & SA_SIGINFO) == 0 && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
      continue;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(sig, &fallback, nullptr);
  }
}

void limit_file_size_or_report(uint64_t bytes, int report_fd) noexcept {
  // Each failing step ends in exec_fail_and_report, so on error this function never returns.
  if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) exec_fail_and_report(report_fd, errno);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) exec_fail_and_report(report_fd, errno);
  const rlim_t wanted = static_cast<rlim_t>(bytes);
  // Only ever lowered: a hard limit below the wish stays in force.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
    limit.rlim_cur = limit.rlim_max;
  } else {
    limit.rlim_cur = wanted;
  }
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) exec_fail_and_report(report_fd, errno);
}

int read_exec_report(int fd) {
  int child_err = 0;
  size_t got = 0;
  char* dst = reinterpret_cast<char*>(&child_err);
  while (got < sizeof child_err) {
    const ssize_t n = ::read(fd, dst + got, sizeof child_err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Zero bytes means the pipe closed at exec with nothing written, which is success; fewer than
  // sizeof(int) bytes is a torn report and maps to EIO.
  if (got == 0) return 0;
  return got == sizeof child_err ? child_err : EIO;
}

}  // namespace qh::platform
