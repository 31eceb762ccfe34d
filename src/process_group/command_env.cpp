/*
 * Reduces and adjusts a child command's environment. env_var_allowed matches a name against the
 * fixed allow-list and the caller's extra names, ignoring ASCII case. command_env_allowlist uses
 * it to rebuild a command's environment from the current process's variables, and
 * command_set_cwd_with_pwd gives the command a PWD in absolute form.
 */
#include "process_group/command_env.h"

#include "core/text.h"
#include "process_group/child_command.h"

namespace qh {

namespace {

// Only A to Z are folded, so other bytes must match exactly; "Path" and "PATH" both become "path"
// and match, while a length difference fails at once.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool env_var_allowed(std::string_view name, const std::vector<std::string>& extra) {
  for (std::string_view allowed : kCommandEnvAllowlist) {
    if (equals_ascii_ci(name, allowed)) return true;
  }
  for (const auto& e : extra) {
    if (equals_ascii_ci(name, e)) return true;
  }
  return false;
}

void command_env_allowlist(ChildCommand& cmd, const std::vector<std::string>& extra) {
  // Collected before the command is emptied, so only the process's own
  // environment counts, never what was set on the command.
  std::vector<EnvVar> keep;
  // The lossy text serves only the comparison; the pair kept is moved unchanged, so the child
  // receives the original name and value bytes.
  for (auto& var : process_environment()) {
    if (env_var_allowed(utf8_lossy(var.first), extra)) keep.push_back(std::move(var));
  }
  cmd.env_clear();
  for (auto& [name, value] : keep) cmd.env_set(std::move(name), std::move(value));
}

void command_set_cwd_with_pwd(ChildCommand& cmd, const std::filesystem::path& dir) {
  std::filesystem::path pwd = dir;
  // An empty path counts as relative too, so it becomes the current directory itself.
  if (dir.empty() || !dir.native().starts_with('/')) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (!ec) pwd = cwd / dir;
  }
  cmd.env_set("PWD", pwd.native());
}

}  // namespace qh
