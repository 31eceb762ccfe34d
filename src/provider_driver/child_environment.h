#pragma once
// How children that run an agent's program without a person at the terminal
// are prepared: the quiet git and gh environment, agent-session variables
// scrubbed, and the markers that say the program started them.

#include <array>
#include <filesystem>
#include <string_view>

#include "process_group/child_command.h"
#include "process_group/git_env.h"

namespace qh {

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

// command_set_git_quiet_env with the agent scrub list removed and
// QUILLHART_ACTIVE and QUILLHART_AUTOMATION set to "1".
ChildCommand command_scrub_agent_env(const std::filesystem::path& program, const std::filesystem::path& dir);

}  // namespace qh
