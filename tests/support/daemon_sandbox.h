#pragma once
// A sandbox with a session daemon of the built binary, for end-to-end tests
// of the daemon and the terminals attached to it. Sessions run /bin/sh by
// default (SHELL); the stand-in agent can take its place. When the object
// ends, the daemon is stopped with `daemon stop`; whatever still runs then
// (a daemon that did not stop or was still starting, session programs) is
// killed by the Sandbox, whose mark every one of them carries.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/protocol/daemon_client.h"
#include "daemon/protocol/daemon_paths.h"
#include "support/conversation_rows.h"  // process_alive
#include "support/run_binary.h"

namespace qh::test {

class DaemonSandbox {
 public:
  DaemonSandbox();
  ~DaemonSandbox();
  DaemonSandbox(const DaemonSandbox&) = delete;
  DaemonSandbox& operator=(const DaemonSandbox&) = delete;

  Sandbox& sb() { return sb_; }
  const Sandbox& sb() const { return sb_; }
  DaemonPaths paths() const;

  // Sessions run the stand-in agent in interactive mode (as their shell),
  // with these extra settings (NAME=value lines of its configuration file).
  void use_standin(const std::vector<std::string>& settings = {});

  RunResult run(std::vector<std::string> args) const { return sb_.run(std::move(args)); }
  // `daemon start`, expected to say "Daemon started".
  void start();
  // `daemon new` with the extra arguments; the new session's full id.
  std::string new_session(std::vector<std::string> args = {});
  // A proven connection to the daemon, from this process.
  DaemonClient connect() const;
  // The daemon's process id from daemon.pid, or -1.
  pid_t daemon_pid() const;
  // The session's info as `list` gives it.
  SessionInfo info(const std::string& id) const;
  // The session's retained output (`attach --dump`).
  std::string dump(const std::string& id) const;
  // Waits until the session's retained output holds `text`.
  bool wait_output(const std::string& id, const std::string& text) const;
  // Kills the daemon with SIGKILL and waits until it is gone.
  void kill_daemon();

 private:
  Sandbox sb_;
};

}  // namespace qh::test
