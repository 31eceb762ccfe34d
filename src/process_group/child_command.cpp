/*
 * Holds the description of a child before it starts: each setter only records its value and
 * returns the command for chaining. Environment changes are a list with one entry per name, either
 * a value to set or nothing to remove. They are applied to the current process environment only
 * when resolved_env runs, so the result follows the parent's environment at that moment, not at
 * setting time.
 */
#include "process_group/child_command.h"

#include <cstring>

extern char** environ;

namespace qh {

// Splits each entry at its first "=" after the first byte. "PATH=/bin" gives ("PATH", "/bin") and
// "A==b" gives ("A", "=b"), while "=x" has no such "=" and is skipped.
std::vector<EnvVar> process_environment() {
  std::vector<EnvVar> out;
  if (environ == nullptr) return out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.empty()) continue;
    // A name never starts with "=", so the search begins after the first byte.
    const size_t eq = entry.find('=', 1);
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

ChildCommand::ChildCommand(std::string program) : program_(std::move(program)) {}

ChildCommand& ChildCommand::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}

ChildCommand& ChildCommand::args(const std::vector<std::string>& list) {
  args_.insert(args_.end(), list.begin(), list.end());
  return *this;
}

// Updating the existing entry in place keeps one entry per name at the position of its first
// change. That position fixes the order in which new variables are appended.
ChildCommand& ChildCommand::env_set(std::string name, std::string value) {
  for (auto& [n, v] : env_changes_) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  env_changes_.emplace_back(std::move(name), std::move(value));
  return *this;
}

ChildCommand& ChildCommand::env_remove(std::string name) {
  for (auto& [n, v] : env_changes_) {
    if (n == name) {
      v.reset();
      return *this;
    }
  }
  env_changes_.emplace_back(std::move(name), std::nullopt);
  return *this;
}

ChildCommand& ChildCommand::env_clear() {
  env_cleared_ = true;
  env_changes_.clear();
  return *this;
}

ChildCommand& ChildCommand::current_dir(std::filesystem::path dir) {
  cwd_ = std::move(dir);
  return *this;
}

ChildCommand& ChildCommand::stdin_mode(Stdio mode) {
  stdin_ = mode;
  return *this;
}

ChildCommand& ChildCommand::stdout_mode(Stdio mode) {
  stdout_ = mode;
  return *this;
}

ChildCommand& ChildCommand::stdin_fd(int fd) {
  stdin_ = Stdio::Fd;
  stream_fds_[0] = fd;
  return *this;
}

ChildCommand& ChildCommand::stdout_fd(int fd) {
  stdout_ = Stdio::Fd;
  stream_fds_[1] = fd;
  return *this;
}

ChildCommand& ChildCommand::stderr_fd(int fd) {
  stderr_ = Stdio::Fd;
  stream_fds_[2] = fd;
  return *this;
}

ChildCommand& ChildCommand::stderr_mode(Stdio mode) {
  stderr_ = mode;
  return *this;
}

ChildCommand& ChildCommand::grouping(ProcessGrouping g) {
  grouping_ = g;
  return *this;
}

ChildCommand& ChildCommand::file_size_limit(uint64_t bytes) {
  file_size_limit_ = bytes;
  return *this;
}

// Changes apply in the order first made. With an inherited X=1, Y=2, X=3 and X set to 9, the first
// X becomes 9 and the later one is erased, giving X=9, Y=2. A removal erases both, and a set name
// absent from the environment is appended.
std::vector<EnvVar> ChildCommand::resolved_env() const {
  std::vector<EnvVar> env;
  if (!env_cleared_) env = process_environment();
  for (const auto& [name, value] : env_changes_) {
    // A name can appear twice in a raw environment; a change applies to all.
    bool kept = false;
    for (auto it = env.begin(); it != env.end();) {
      if (it->first != name) {
        ++it;
      } else if (value && !kept) {
        it->second = *value;
        kept = true;
        ++it;
      } else {
        it = env.erase(it);
      }
    }
    if (value && !kept) env.emplace_back(name, *value);
  }
  return env;
}

std::optional<std::string> ChildCommand::resolved_env_value(const std::string& name) const {
  for (auto& [n, v] : resolved_env()) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace qh
