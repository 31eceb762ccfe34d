#pragma once
// Preparing a session's launch before the session exists: which program runs
// with which arguments and environment, and with which provider binding; the
// daemon's own launcher; and the pseudo-terminal command built from a
// launch.

#include <filesystem>
#include <memory>
#include <utility>

#include "adapters/agent_kind.h"
#include "base/result.h"
#include "daemon/sessions/daemon_session.h"
#include "daemon/protocol/prepared_launch.h"
#include "daemon/protocol/session_types.h"
#include "process_group/child_command.h"

namespace qh {

// An agent's launch without a provider: the command line, and the variables
// every agent session gets (QUILLHART_ACTIVE, QUILLHART_DESKTOP, TERM,
// COLORTERM, QUILLHART_AGENT, QUILLHART_SESSION_KIND=agent) over the
// daemon's own environment. "cannot launch an empty agent command" for an
// empty command line.
Result<PreparedSessionLaunch> agent_launch_build(AgentKind agent, std::vector<std::string> argv, bool resumed);
// A shell's launch: the default shell, QUILLHART_SESSION_KIND=shell.
PreparedSessionLaunch shell_launch_build();

// A new agent session: the interactive command line and a baseline binding
// taken before the program starts. "{} is not installed" (with the reason)
// for an agent whose program cannot be found.
Result<PreparedSessionLaunch> prepare_fresh_session_launch(const std::filesystem::path& data_home,
                                                           const TerminalTarget& target,
                                                           const std::filesystem::path& cwd);
// The agent's newest native session of `cwd` resumed with an exact binding,
// or a fresh launch when there is none.
Result<PreparedSessionLaunch> prepare_resumed_session_launch(const std::filesystem::path& data_home,
                                                             const TerminalTarget& target,
                                                             const std::filesystem::path& cwd);

// The daemon's launcher: every operation gives the fresh launch when the
// spec asks for a fresh session, the resumed one otherwise.
class DaemonSessionLauncher final : public SessionLauncher {
 public:
  // Hermes's lane is read from `data_home`.
  explicit DaemonSessionLauncher(std::filesystem::path data_home) : data_home_(std::move(data_home)) {}

  Result<PreparedSessionLaunch> prepare_fresh(const SessionSpec& spec) override { return prepare(spec); }
  Result<PreparedSessionLaunch> prepare_resumed(const SessionSpec& spec) override { return prepare(spec); }
  Result<PreparedSessionLaunch> prepare(const SessionSpec& spec) override;

 private:
  std::filesystem::path data_home_;
};

// The pseudo-terminal command of a launch: its program and arguments (an
// empty program for the default shell), the daemon's environment with the
// launch's variables over it, QUILLHART_AGENT removed for a shell, and
// QUILLHART_DAEMON=1. No working directory yet.
ChildCommand session_command_from_launch(const TerminalTarget& target, const PreparedSessionLaunch& launch);

}  // namespace qh
