#pragma once
// How children that run an agent's program without a person at the terminal
// are prepared: the quiet git and gh environment, agent-session variables
// scrubbed, and the markers that say the program started them.

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "process_group/bounded.h"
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

// The agent scrub list removed and QUILLHART_ACTIVE and QUILLHART_AUTOMATION
// set to "1".
void scrub_agent_env(ChildCommand& command);
// command_set_git_quiet_env, then scrub_agent_env.
ChildCommand command_scrub_agent_env(const std::filesystem::path& program, const std::filesystem::path& dir);

inline constexpr std::chrono::seconds kGitCancellableLimit{60};

// Git for work that a worker must be able to stop at any moment: the git
// runner's safety options under the agent environment above, a 60-second
// limit, 2 MiB per stream and the stop flag. Errors: "Git is not installed";
// "Worktree preparation was cancelled or exceeded its time limit" when the
// flag was raised, the limit passed or an output overflowed; "Git could not
// prepare this run: " with the redacted standard error on any exit but 0.
Result<ChildRunResult> run_git_cancellable(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                           const std::atomic<bool>& stop);

}  // namespace qh
