#pragma once
// Starting the program's own background server (the session daemon, a
// task store's scheduler) when none answers, and waiting until it does: the
// process leads a session of its own, is reaped by a thread of this process
// whatever happens, and is waited for within a deadline. The server's socket
// side is core/local_server.h; how "it answers" is asked is the caller's.

#include <chrono>
#include <functional>
#include <optional>

#include "base/result.h"

namespace qh {

class ChildCommand;

struct ServerStartLimits {
  // How long, from the start, a started process that still runs is waited
  // for.
  std::chrono::milliseconds while_running{8000};
  // Once the started process has exited (the loser of two starts does at
  // once), another server is still looked for until this long from the
  // start; nothing: the exit ends the wait.
  std::optional<std::chrono::milliseconds> after_exit;
  // The longest pause between two probes: the first come after a few
  // milliseconds and the pauses double up to this. An exit of the process
  // cuts a pause short.
  std::chrono::milliseconds probe_interval{50};
};

struct ServerStartOutcome {
  enum class Kind {
    Ready,     // the probe answered true
    Exited,    // the process ended without a server answering
    TimedOut,  // the deadline passed with nobody answering
  };
  Kind kind = Kind::Ready;
  // The process's raw wait status once it has ended.
  std::optional<int> exit_status;
  // The started process's id, so that the caller can tell whether the server
  // that answered is the one it started or another that won a race.
  long pid = -1;
};

// Starts `command` in a new session with its input from the null device
// (its output goes where the caller pointed it, a start log say) and calls
// `ready` until it gives true or the limits say to give up. A failure to
// start the process is the child runner's error.
Result<ServerStartOutcome> start_server_and_wait(ChildCommand command, const std::function<bool()>& ready,
                                                 const ServerStartLimits& limits);

}  // namespace qh
