#pragma once
// Which git checkout a directory belongs to, and the project argument of the
// tools that work on a project.

#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/control_error.h"

namespace qh {

// The top level of the git checkout holding `dir`, as git names it; nothing
// when git is missing, `dir` is not in a repository, git fails or what it
// names is not a directory. Never fails.
std::optional<std::filesystem::path> git_repo_root(const std::filesystem::path& dir);

// The checkout root of a project path a client passed, when the path is not
// a symbolic link, lies in a git repository and that repository is one of
// `allowed_roots`; otherwise the tool error naming the path.
std::variant<std::filesystem::path, ControlError> dot_resolve_project_path(
    std::string_view path, const std::vector<std::filesystem::path>& allowed_roots);

// "{} is a symlink; dot only writes inside the project" for `path`.
ControlError dot_symlink_write_error(const std::filesystem::path& path);

}  // namespace qh
