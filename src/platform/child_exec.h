#pragma once
// Executing a program in a freshly forked child. Everything the child needs
// (argument and environment arrays, the files to try) is built before the
// fork, so that the child makes only async-signal-safe calls; a failed exec
// is reported to the parent through a close-on-exec pipe, so that a missing
// program is a failed start rather than an exit status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh::platform {

// A program with its arguments and its whole environment, ready for exec.
// The pointers point into the owned strings: the object stays where it is.
class ExecImage {
 public:
  // `env` is the child's whole environment. The program is looked up on the
  // PATH of that environment first, then on this process's PATH, then on
  // "/bin:/usr/bin"; a program with "/" is used as it is.
  ExecImage(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env);
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }
  const std::vector<std::string>& candidates() const { return candidates_; }

 private:
  std::vector<std::string> argv_store_;
  std::vector<std::string> env_store_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  std::vector<std::string> candidates_;
};

// The files to try for `program`: itself when it names a path, else each
// non-empty entry of `path` joined with it.
std::vector<std::string> exec_path_candidates(const std::string& program, std::string_view path);

// Whether any text bound for exec holds a NUL byte, which would silently cut
// it short.
bool exec_text_holds_nul(std::string_view text);

// Replaces the calling process with the first candidate that can be
// executed; returns only when none can, with the most telling errno (a
// denied permission beats a missing file).
int exec_image_in_place(const ExecImage& image) noexcept;
// In the forked child: executes the first candidate that can be executed.
// When none can, writes the most telling errno (a denied permission beats a
// missing file) to `report_fd` and exits with 127. Never returns.
[[noreturn]] void exec_image_or_report(const ExecImage& image, int report_fd) noexcept;
// In the child of a vfork, before it unblocks signals: every signal this
// process catches goes back to its default action, so that no handler runs
// on the stack the child borrows from its parent. Async-signal-safe.
void default_caught_signals() noexcept;
// In the forked child: writes `err` to `report_fd` and exits with 127.
[[noreturn]] void exec_fail_and_report(int report_fd, int err) noexcept;

// In the forked child: files the program writes may grow to at most `bytes`
// (RLIMIT_FSIZE), and a write past that fails with EFBIG instead of killing
// it (SIGXFSZ ignored, which exec keeps). On failure reports like
// exec_fail_and_report. Async-signal-safe.
void limit_file_size_or_report(uint64_t bytes, int report_fd) noexcept;

// In the parent, after the fork and after closing its copy of the write end:
// 0 when the exec succeeded (the pipe closed empty), the child's errno, or
// EIO for a cut-short report.
int read_exec_report(int report_read_fd);

}  // namespace qh::platform
