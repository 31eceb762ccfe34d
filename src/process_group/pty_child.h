#pragma once
// A program on a pseudo-terminal of its own: the pair, the child started on
// it, second handles on the master, and ending such a child. Used by the
// session daemon for its sessions and by the terminal supervisor for the
// agent it relays to the user's terminal.

#include <functional>
#include <vector>

#include "base/result.h"
#include "core/unique_fd.h"
#include "platform/pty.h"
#include "process_group/child_process.h"

namespace qh {

class ChildCommand;

struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};

// A new pseudo-terminal of the given size. Errors carry what failed ("could
// not open a pseudo-terminal", ...) and the system's reason.
Result<PtyPair> pty_open_pair(platform::WindowSize size);

// Starts `command` on the slave side: the terminal is the child's controlling
// terminal and its three standard streams, and the child leads a new session
// (the command's stream and grouping settings are not used). The program is
// looked up on the PATH of the environment the child gets first; an empty
// program runs the default shell (the child's SHELL, else the password
// entry's, else /bin/sh) without arguments. A program that cannot be
// executed fails here with the exec's error; nothing of it keeps running.
// The caller closes its slave handle once the child is started.
//
// With `before_program`, the child waits before its program starts until
// that hook, given the child's process id, has returned: so the caller can
// put the id on record before anything runs. An error from the hook ends the
// child unstarted and is returned.
Result<ChildProcess> pty_start_child(const ChildCommand& command, const UniqueFd& slave,
                                     const std::function<Status(pid_t)>& before_program = {});

// Another close-on-exec handle on the same open file (a reading or writing
// handle of a master).
Result<UniqueFd> duplicate_handle(int fd);

// Ends a child that may still run, without reaping it: one exit check; if it
// still runs (or the check fails) SIGHUP, then up to five exit checks 50 ms
// apart, then SIGKILL. Errors are ignored.
void pty_child_end(ChildProcess& child);
// Ends several such children together: SIGHUP to every one that still runs,
// then one shared wait (five checks of all of them, 50 ms apart), then
// SIGKILL to those left. So many children that ignore the hang-up cost one
// wait, not one each.
void pty_children_end(const std::vector<ChildProcess*>& children);

}  // namespace qh
