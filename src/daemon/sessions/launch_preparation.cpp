/*
 * Turns a session spec into a prepared launch and then into a child command. A shell target skips
 * the agent work. An agent target first locates the installed program. A fresh request gets the
 * interactive command line plus a baseline binding. A resume request gets the resume line for the
 * newest native session in `cwd`, with an exact binding, or falls back to a fresh launch.
 * session_command_from_launch then lays the launch's program, arguments and variables onto the
 * command the daemon spawns.
 */
#include "daemon/sessions/launch_preparation.h"

#include <fmt/format.h>

#include "adapters/install/agent_install.h"
#include "adapters/latest_session.h"
#include "core/paths.h"
#include "daemon/sessions/agent_argv.h"
#include "daemon/sessions/binding_made.h"

namespace qh {

namespace {

// Set for every agent launch and removed from a shell's command, so a shell does not keep a value
// from the daemon's environment.
constexpr const char* kAgentVariable = "QUILLHART_AGENT";

void set_env(PreparedSessionLaunch& launch, std::string_view name, std::string_view value) {
  // Appends only; an earlier entry of the same name is not replaced here.
  launch.env.emplace_back(std::string(name), std::string(value));
}

void set_common_env(PreparedSessionLaunch& launch) {
  set_env(launch, "QUILLHART_ACTIVE", "1");
  set_env(launch, "QUILLHART_DESKTOP", "1");
  set_env(launch, "TERM", "xterm-256color");
  set_env(launch, "COLORTERM", "truecolor");
}

Result<AgentInstall> installed(const std::filesystem::path& data_home, AgentKind agent) {
  if (auto install = locate_agent_install(data_home, agent)) {
    // A program found through a relative override or PATH entry names a
    // file relative to the daemon's directory, not the session's.
    install->binary_path = absolute_lexically(install->binary_path);
    install->config_dir = absolute_lexically(install->config_dir);
    return *install;
  }
  const std::string name(agent_kind_name(agent));
  // Hermes is reached over SSH, so its reason names the lane configuration and the ssh program
  // rather than an override variable.
  AppError cause(agent == AgentKind::Hermes ? std::string("no valid SSH lane in hermes.toml, or no ssh program")
                                            : fmt::format("no {} program in {}, on PATH or in its usual places", name,
                                                          agent_override_variable(agent)));
  return std::move(cause).context(fmt::format("{} is not installed", name));
}

// A new conversation with the installed agent, bound to the sessions it
// already has in `cwd` so the one it starts can be told apart.
Result<PreparedSessionLaunch> new_agent_launch(AgentKind agent, const AgentInstall& install,
                                               const std::filesystem::path& cwd) {
  // No resume id, so this is the plain interactive command line.
  auto argv = agent_interactive_argv(agent, install, std::nullopt);
  // Taken before the program starts, from the sessions already in `cwd`, so the one it creates can
  // later be told apart.
  auto provider = provider_binding_baseline(agent, install, cwd);
  QH_TRY_ASSIGN(launch, agent_launch_build(agent, std::move(argv), false));
  launch.provider = std::move(provider);
  return launch;
}

}  // namespace

Result<PreparedSessionLaunch> agent_launch_build(AgentKind agent, std::vector<std::string> argv, bool resumed) {
  // The first element becomes the program in session_command_from_launch, so an empty line would
  // leave nothing to run.
  if (argv.empty()) return AppError("cannot launch an empty agent command");
  PreparedSessionLaunch launch;
  launch.argv = std::move(argv);
  set_common_env(launch);
  set_env(launch, kAgentVariable, agent_kind_name(agent));
  set_env(launch, "QUILLHART_SESSION_KIND", "agent");
  launch.resumed = resumed;
  return launch;
}

PreparedSessionLaunch shell_launch_build() {
  PreparedSessionLaunch launch;
  // No argv: the command gets an empty program, which stands for the default shell.
  launch.default_prog = true;
  set_common_env(launch);
  set_env(launch, "QUILLHART_SESSION_KIND", "shell");
  return launch;
}

Result<PreparedSessionLaunch> prepare_fresh_session_launch(const std::filesystem::path& data_home,
                                                           const TerminalTarget& target,
                                                           const std::filesystem::path& cwd) {
  if (target.is_shell()) return shell_launch_build();
  QH_TRY_ASSIGN(install, installed(data_home, *target.agent));
  return new_agent_launch(*target.agent, install, cwd);
}

Result<PreparedSessionLaunch> prepare_resumed_session_launch(const std::filesystem::path& data_home,
                                                             const TerminalTarget& target,
                                                             const std::filesystem::path& cwd) {
  if (target.is_shell()) return shell_launch_build();
  const AgentKind agent = *target.agent;
  QH_TRY_ASSIGN(install, installed(data_home, agent));
  // With no native session in `cwd`, control falls through to a fresh launch, so a resume request
  // does not fail for lack of history.
  if (auto latest = find_latest_native_session(agent, install, cwd)) {
    QH_TRY_ASSIGN(launch,
                  agent_launch_build(agent, adapter_resume_argv(agent, install, latest->id, std::nullopt), true));
    // The binding is exact from the start, so the housekeeping sweep never tries to resolve it.
    launch.provider = exact_binding_new(agent, install, *latest);
    return launch;
  }
  return new_agent_launch(agent, install, cwd);
}

Result<PreparedSessionLaunch> DaemonSessionLauncher::prepare(const SessionSpec& spec) {
  // Both prepare_fresh and prepare_resumed land here; only `spec.fresh` picks the path.
  return spec.fresh ? prepare_fresh_session_launch(data_home_, spec.target, spec.cwd)
                    : prepare_resumed_session_launch(data_home_, spec.target, spec.cwd);
}

ChildCommand session_command_from_launch(const TerminalTarget& target, const PreparedSessionLaunch& launch) {
  // An empty program stands for the default shell; the first element is the program, so the loop
  // below adds only the elements after it.
  ChildCommand command(launch.default_prog || launch.argv.empty() ? std::string() : launch.argv.front());
  for (size_t i = 1; i < launch.argv.size(); ++i) command.arg(launch.argv[i]);
  for (const auto& [name, value] : launch.env) command.env_set(name, value);
  if (target.is_shell()) command.env_remove(kAgentVariable);
  // Set after the launch's variables, so no launch entry can override it.
  command.env_set("QUILLHART_DAEMON", "1");
  return command;
}

}  // namespace qh
