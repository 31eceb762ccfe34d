#pragma once
// `usage [agent]`: token usage, context-window fill and estimated cost of
// each installed agent's newest session in the workspace, checked against
// the cost caps.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "adapters/agent_kind.h"
#include "adapters/install/agent_install.h"
#include "adapters/session_ref.h"
#include "adapters/usage/session_usage.h"
#include "base/result.h"
#include "core/command_context.h"
#include "cost_cap/cap_decision.h"
#include "usage_cli/usage_args.h"

namespace qh {

// Where the command finds agents and their sessions; tests put their own in.
struct UsageCommandSources {
  std::function<std::optional<AgentInstall>(AgentKind)> locate_install;
  std::function<std::optional<SessionRef>(AgentKind, const AgentInstall&, const std::filesystem::path&)>
      find_latest_session;
};

// The real installs and stores of this machine; Hermes is looked for in
// `data_home`.
UsageCommandSources default_usage_command_sources(const std::filesystem::path& data_home);

// Prints the table on standard output and cap notices on standard error.
// Fails only when a session's transcript cannot be read ("could not read
// {agent} usage"); rows printed before stay printed.
// The workspace is the context's working directory.
Status usage_command_run(const UsageArgs& args, CommandContext& ctx);
Status usage_command_run_with(const UsageArgs& args, CommandContext& ctx, const UsageCommandSources& sources);

// The table's lines, each with its line end.
std::string usage_table_header();
std::string usage_table_row(const SessionUsage& usage, double cost_usd, std::optional<CapKind> cap);

}  // namespace qh
