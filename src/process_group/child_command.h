#pragma once
// A child process described before it is started: program, arguments,
// working directory, environment changes over the inherited one, standard
// streams and whether it leads a process group or session of its own.
// Nothing here runs a shell; the program is executed directly.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qh {

class ChildProcess;

// Where one standard stream of the child goes.
enum class Stdio {
  Inherit,  // the parent's descriptor
  Null,     // the null device
  Pipe,     // a new pipe; the parent's end is handed back in the ChildProcess
  Fd,       // a descriptor of the parent's, given with the *_fd setter
};

// Whether the child stays in the parent's process group.
enum class ProcessGrouping {
  Inherit,
  NewProcessGroup,  // setpgid(0, 0): leader of its own group
  NewSession,       // setsid(): leader of its own session and group
};

// One name and value of an environment, as raw bytes.
using EnvVar = std::pair<std::string, std::string>;

// The current process environment, in its order, as raw bytes. Entries
// without "=" after their first byte are skipped.
std::vector<EnvVar> process_environment();

class ChildCommand {
 public:
  explicit ChildCommand(std::string program);

  ChildCommand& arg(std::string a);
  ChildCommand& args(const std::vector<std::string>& list);

  // Sets a variable for the child (replacing an earlier setting or removal
  // of the same name).
  ChildCommand& env_set(std::string name, std::string value);
  // Removes a variable from what the child would inherit (replacing an
  // earlier setting of the same name). Names compare byte for byte.
  ChildCommand& env_remove(std::string name);
  // The child inherits nothing: every earlier setting and removal is
  // discarded and only settings made afterwards reach it.
  ChildCommand& env_clear();

  // The child's working directory (default: the parent's).
  ChildCommand& current_dir(std::filesystem::path dir);

  ChildCommand& stdin_mode(Stdio mode);
  ChildCommand& stdout_mode(Stdio mode);
  ChildCommand& stderr_mode(Stdio mode);
  // The child's standard input, output or error is this open descriptor of
  // the parent (which keeps it; it must stay open until spawn returns).
  ChildCommand& stdin_fd(int fd);
  ChildCommand& stdout_fd(int fd);
  ChildCommand& stderr_fd(int fd);
  ChildCommand& grouping(ProcessGrouping g);
  // No file the child (or anything it starts) writes may grow past `bytes`:
  // a write beyond it fails with EFBIG, so a runaway download or unpack
  // stops there instead of filling the disk.
  ChildCommand& file_size_limit(uint64_t bytes);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }
  bool env_cleared() const { return env_cleared_; }
  // The explicit settings (a value) and removals (nothing), in the order
  // they were first made.
  const std::vector<std::pair<std::string, std::optional<std::string>>>& env_changes() const {
    return env_changes_;
  }
  Stdio stdin_stdio() const { return stdin_; }
  Stdio stdout_stdio() const { return stdout_; }
  Stdio stderr_stdio() const { return stderr_; }
  // The parent's descriptor behind a stream of mode Fd (index 0, 1 or 2).
  int stream_fd(int index) const { return stream_fds_[index]; }
  ProcessGrouping process_grouping() const { return grouping_; }
  const std::optional<uint64_t>& file_size_cap() const { return file_size_limit_; }

  // The environment the child would receive if started now: the current
  // process environment (unless cleared) with the changes applied;
  // inherited variables keep their order, new ones follow in setting order.
  std::vector<EnvVar> resolved_env() const;
  // The value one variable would have in the child, or nothing.
  std::optional<std::string> resolved_env_value(const std::string& name) const;

  // Starts the child. A program without "/" is looked up in the PATH the
  // child will see (else the parent's). Fails with the operating-system
  // error when the program cannot be executed or the child cannot become
  // a group or session leader as asked.
  Result<ChildProcess> spawn() const;

  // Replaces the calling process with the program, its arguments and the
  // environment above; the working directory, streams and grouping are the
  // caller's own. Returns only when that fails, with the operating-system
  // error.
  Status exec_in_place() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> cwd_;
  bool env_cleared_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes_;
  Stdio stdin_ = Stdio::Inherit;
  Stdio stdout_ = Stdio::Inherit;
  Stdio stderr_ = Stdio::Inherit;
  int stream_fds_[3] = {-1, -1, -1};
  ProcessGrouping grouping_ = ProcessGrouping::Inherit;
  std::optional<uint64_t> file_size_limit_;
};

}  // namespace qh
