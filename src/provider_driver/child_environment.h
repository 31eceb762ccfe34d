#pragma once
// How children that run git, gh or an agent's program without a person at
// the terminal are prepared: quiet git and gh settings, agent-session
// variables scrubbed, and the markers that say the program started them.

#include <array>
#include <filesystem>
#include <string_view>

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

// Variables that would make an agent believe it runs inside another
// agent's session, removed from every agent child.
inline constexpr std::array<std::string_view, 13> kAgentScrubList = {
    "CLAUDECODE",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_SESSION_ATTENDED",
    "CLAUDE_CODE_BRIDGE_SESSION_ID",
    "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN",
    "CLAUDE_PID",
    "CODEX_THREAD_ID",
    "COPILOT_ALLOW_ALL",
    "QUILLHART_RESUME",
    "QUILLHART_SESSION_ID",
};

// True for an inherited name that git and gh children must not see: any
// name beginning with GIT_ or GH_DEBUG, and exactly GH_REPO, GH_HOST,
// GH_FORCE_TTY and GH_BROWSER (case-sensitive).
bool is_git_gh_inherited_name(std::string_view name);

// A command for `program` in `dir` with standard input empty, standard
// output and standard error piped, the inherited git/gh variables removed,
// the quiet settings set and PWD set to the directory.
ChildCommand command_set_git_quiet_env(const std::filesystem::path& program, const std::filesystem::path& dir);

// command_set_git_quiet_env with the agent scrub list removed and
// QUILLHART_ACTIVE and QUILLHART_AUTOMATION set to "1".
ChildCommand command_scrub_agent_env(const std::filesystem::path& program, const std::filesystem::path& dir);

}  // namespace qh
