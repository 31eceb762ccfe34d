#pragma once
// The command lines that start each agent interactively, optionally with a
// first prompt, and that resume one of its recorded native sessions. Used by
// the session daemon (without a prompt) and by the terminal supervisor.

#include <optional>
#include <string>
#include <vector>

#include "adapters/agent_kind.h"
#include "adapters/hermes/hermes_config.h"
#include "adapters/install/agent_install.h"

namespace qh {

// The program followed by the agent's interactive arguments (some agents
// drop the prompt: kimi, hermes).
std::vector<std::string> agent_interactive_argv(AgentKind agent, const AgentInstall& install,
                                                const std::optional<std::string>& prompt);

// The program followed by the arguments that resume native session `id`
// (goose, muse, kimi and hermes drop the prompt). Hermes resumes only over
// its SSH lane; without one it starts like its interactive form.
std::vector<std::string> adapter_resume_argv(AgentKind agent, const AgentInstall& install, const std::string& id,
                                             const std::optional<std::string>& prompt);

// The ssh command line of a Hermes lane: program, "-t", "--", the lane's
// host (white space trimmed), and the remote line (cd into the lane's directory, exec its command
// with the extra arguments).
std::vector<std::string> hermes_lane_argv(const std::string& program, const SshLane& lane,
                                          const std::vector<std::string>& extra);

}  // namespace qh
