#pragma once
// Finding where an agent's program lives on this machine and where it keeps
// its data.

#include <filesystem>
#include <optional>
#include <string>

#include "adapters/agent_install.h"
#include "adapters/agent_kind.h"

namespace qh {

// The agent's installation, or nothing when its program cannot be found
// (Hermes: when hermes.toml in `data_home` holds no valid SSH lane or there
// is no ssh client). Never fails; may run the program's version probe (up to
// 90 seconds for Copilot, 10 for the others).
std::optional<AgentInstall> locate_agent_install(const std::filesystem::path& data_home, AgentKind agent);

// The variable that names the agent's program directly: QUILLHART_CLAUDE_BIN ...
std::string agent_override_variable(AgentKind agent);

// The agent's configuration or data directory as the environment sets it,
// before the program itself is asked (which OpenCode, Kilo and Kimi are).
// Hermes keeps its configuration in `data_home` itself.
std::filesystem::path default_agent_config_dir(const std::filesystem::path& data_home, AgentKind agent);

}  // namespace qh
