#pragma once
// The quiet environment of children that run git or gh without a person at
// the terminal: no prompts, pager, colour or optional locks, a fixed locale,
// and none of the inherited variables that would point them elsewhere.

#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "process_group/child_command.h"

namespace qh {

// Variables set on every git and gh child, in the order they are set.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kGitQuietSettings = {{
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GCM_INTERACTIVE", "Never"},
    {"GIT_OPTIONAL_LOCKS", "0"},
    {"GIT_PAGER", "cat"},
    {"GH_PAGER", "cat"},
    {"GH_PROMPT_DISABLED", "1"},
    {"NO_COLOR", "1"},
    {"LC_ALL", "C"},
}};

// True for an inherited name that git and gh children must not see: any
// name beginning with GIT_ or GH_DEBUG, and exactly GH_REPO, GH_HOST,
// GH_FORCE_TTY and GH_BROWSER (case-sensitive).
bool is_git_gh_inherited_name(std::string_view name);

// A command for `program` in `dir` with standard input empty, standard
// output and standard error piped, the inherited git/gh variables removed,
// the quiet settings set and PWD set to the directory.
ChildCommand command_set_git_quiet_env(const std::filesystem::path& program, const std::filesystem::path& dir);

}  // namespace qh
