#pragma once
// A session from its launch to its end: the launch thread that turns a
// pending session into a child on a new pseudo-terminal (or into a failed
// session), the end of that child, stopping on request, and the input and
// window size of a running session.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/sessions/daemon_session.h"
#include "process_group/child_command.h"

namespace qh {

// Terminals are never smaller than this.
inline constexpr uint16_t kSessionMinCols = 40;
inline constexpr uint16_t kSessionMinRows = 12;

// The body of a session's launch thread. `command` is the prepared command
// without its working directory (an empty program runs the default shell).
// Holds the lifecycle lock from its first check until the session runs:
// checks that the session is still pending and its directory still an
// existing absolute one, opens a terminal of at least 40 by 12, starts the
// command on it with QUILLHART_DAEMON=1, saves the running record and starts
// the reader thread. A failure before the child starts makes the session
// failed, with "\r\n[quillhart daemon] launch failed: {}\r\n" in its output;
// a failure after that stops it and ends its child.
void session_launch_thread(ChildCommand command, std::shared_ptr<DaemonSession> session);

// Records the end of a session's process (`final` is exited or failed); a
// stopped session stays stopped. Sets the end time and the binding's close
// time, offers `Exited` to every subscriber (with the code of an exit) and
// drops them all, then saves the record.
void session_finish(DaemonSession& session, SessionState final);

// Stops a pending or running session: stopped, ended now, every subscriber
// offered `Exited` without a code and dropped (a session whose child never
// started also gets its binding's close time). In every state the process
// handles are taken and dropped, which ends a child that still runs, and the
// record is saved.
void session_mark_stopped(DaemonSession& session);

// Stops many sessions as session_mark_stopped does, but ends their children
// together (one hang-up to all, then one shared wait), as the daemon's
// shutdown does.
void sessions_mark_stopped(const std::vector<std::shared_ptr<DaemonSession>>& sessions);

// How long input may wait for a session's program to make room for it.
inline constexpr std::chrono::seconds kSessionInputLimit{5};

// Writes input to a running session's terminal; "session is not running"
// otherwise, and "session is not reading its input" when the program takes
// none of it for kSessionInputLimit (stopped, say), so that the lifecycle
// lock is never held for long. An agent session's limit detector notes the
// input first, so that the program's echo of it is not read as a limit.
Status session_write_input(DaemonSession& session, std::string_view bytes);
// Sets the terminal's size, raised to at least 40 columns and 12 rows;
// "session is not running" when it has no terminal.
Status session_resize(DaemonSession& session, uint16_t cols, uint16_t rows);

}  // namespace qh
