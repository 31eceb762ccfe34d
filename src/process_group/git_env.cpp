/*
 * Builds the command each git or gh child starts from: empty input, piped outputs, the directory,
 * the inherited git and gh variables removed, and then the quiet settings and PWD.
 */
#include "process_group/git_env.h"

#include "core/text.h"
#include "process_group/command_env.h"

namespace qh {

bool is_git_gh_inherited_name(std::string_view name) {
  return name.starts_with("GIT_") || name.starts_with("GH_DEBUG") || name == "GH_REPO" || name == "GH_HOST" ||
         name == "GH_FORCE_TTY" || name == "GH_BROWSER";
}

ChildCommand command_set_git_quiet_env(const std::filesystem::path& program, const std::filesystem::path& dir) {
  ChildCommand cmd(program.native());
  cmd.current_dir(dir).stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  for (auto& [name, value] : process_environment()) {
    if (is_git_gh_inherited_name(utf8_lossy(name))) cmd.env_remove(name);
  }
  // Set after the removals, so the GIT_ names among them reach the child with these values.
  for (const auto& [name, value] : kGitQuietSettings) cmd.env_set(std::string(name), std::string(value));
  command_set_cwd_with_pwd(cmd, dir);
  return cmd;
}

}  // namespace qh
