#pragma once
// The command lines that start each agent's own program in a terminal,
// optionally with a first prompt, and that resume one of its recorded
// sessions. Every vector starts with the program path as text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/agent_kind.h"
#include "adapters/hermes/hermes_config.h"
#include "adapters/install/agent_install.h"

namespace qh {

// The interactive command line. kimi and hermes drop the prompt.
std::vector<std::string> agent_interactive_argv(AgentKind agent, const AgentInstall& install,
                                                const std::optional<std::string>& prompt);

// The command line that resumes the native session `id`. goose,
// muse, kimi and hermes drop the prompt.
std::vector<std::string> adapter_resume_argv(AgentKind agent, const AgentInstall& install, const std::string& id,
                                             const std::optional<std::string>& prompt);

// Whether the interactive form drops a prompt, so that the user must paste it.
bool interactive_argv_drops_prompt(AgentKind agent);
// Whether the resume form drops a prompt.
bool resume_argv_drops_prompt(AgentKind agent);

// P "-t" "--" destination remote-line.
std::vector<std::string> hermes_lane_argv(const std::string& program, const SshLane& lane,
                                          const std::vector<std::string>& extra);

}  // namespace qh
