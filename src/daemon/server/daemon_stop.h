#pragma once
// How `daemon stop` asks the daemon to go and waits for it to be gone: its
// socket, token and pid file removed and, where its end can be waited for,
// the process ended. The daemon's answer to the request is read within
// kDaemonStopWait, and it has kDaemonStopWait from its answer to go.

#include <chrono>
#include <cstdint>

#include "base/result.h"
#include "daemon/protocol/daemon_client.h"
#include "daemon/protocol/daemon_paths.h"

namespace qh {

// How long `daemon stop` waits for the daemon to answer and go.
inline constexpr std::chrono::seconds kDaemonStopWait{5};
// How often the runtime files are looked at while the daemon's end gives no
// signal of its own.
inline constexpr std::chrono::milliseconds kDaemonStopPoll{25};

enum class DaemonEnd : uint8_t {
  Gone,       // the three files are gone, and the process has ended
  FilesLeft,  // the process has ended, but a runtime file is still there
  TimedOut,   // the deadline came first
};

// Waits until the socket, the token and the pid file are all gone and, when
// `exit_fd` is a descriptor that becomes readable at the daemon's end
// (platform::open_process_exit_fd), the daemon has ended; or until
// `deadline`. With such a descriptor the wait wakes at the daemon's end; the
// daemon removes its files before it ends, so the files are looked at only
// then. Without one (-1), they are looked at every kDaemonStopPoll. A
// deadline already past looks once.
DaemonEnd daemon_wait_end(const DaemonPaths& paths, int exit_fd, std::chrono::steady_clock::time_point deadline);

// The whole wait of `daemon stop` after the shutdown request was taken:
// daemon_wait_end, then, unless the daemon is gone, what it left is judged
// by daemon.lock. A daemon that still holds it when the deadline comes has
// not stopped ("daemon did not stop within 5 seconds"); otherwise the
// runtime files it left are removed under the lock
// (daemon_remove_leftover_runtime_files), so that none is there when this
// succeeds. A daemon that ended while another one has taken the lock meanwhile has
// stopped; the other one's files are left alone.
Status daemon_await_stop(const DaemonPaths& paths, int exit_fd, std::chrono::steady_clock::time_point deadline);

// The whole of `daemon stop` on a proven connection: opens a descriptor of
// the daemon's end (from the connection's peer), sends `shutdown` and waits
// for the daemon to go (daemon_await_stop): kDaemonStopWait for the answer,
// then kDaemonStopWait from it for the going. An answer that has not come
// in time, as from a daemon paused after
// the hello, is "daemon did not stop within 5 seconds"; an answer other
// than `ok` is an error through daemon_error_from_response.
Status daemon_stop_running(DaemonClient& client, const DaemonPaths& paths);

}  // namespace qh
