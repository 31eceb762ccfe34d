#include "daemon/server/daemon_stop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unique_fd.h"
#include "daemon/server/daemon_files.h"
#include "logging/log_macros.h"
#include "platform/platform.h"

namespace qh {

namespace {

using Clock = std::chrono::steady_clock;

// Whether the descriptor is readable now; false for -1.
bool readable_now(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

AppError not_stopped() { return AppError("daemon did not stop within 5 seconds"); }

// A descriptor that becomes readable when the daemon at the other end of
// the connection has ended, or none (logged why). The id is that of the
// process that listens on the socket, so it is the daemon that answered the
// hello; it is trusted only once the daemon has answered a request sent
// after the descriptor was opened, when it was still that process.
UniqueFd daemon_exit_fd(const DaemonClient& client) {
  auto peer = platform::peer_credentials(client.socket_fd());
  if (!peer.ok() || peer->pid <= 0) {
    QH_LOG_DEBUG("not waiting for the daemon's end: its process id is unknown ({})",
                 peer.ok() ? std::string("not given") : peer.error().to_string());
    return UniqueFd();
  }
  UniqueFd fd(platform::open_process_exit_fd(peer->pid));
  if (!fd.valid()) QH_LOG_DEBUG("not waiting for the end of daemon {}: no descriptor for it", peer->pid);
  return fd;
}

}  // namespace

DaemonEnd daemon_wait_end(const DaemonPaths& paths, int exit_fd, Clock::time_point deadline) {
  for (;;) {
    const bool ended = readable_now(exit_fd);
    const auto left = daemon_runtime_file_left(paths);
    if (!left && (exit_fd < 0 || ended)) return DaemonEnd::Gone;
    if (ended) {
      QH_LOG_DEBUG("the daemon ended, leaving {}", display_path(*left));
      return DaemonEnd::FilesLeft;
    }
    const auto now = Clock::now();
    if (now >= deadline) return DaemonEnd::TimedOut;
    // With a descriptor, the daemon's end wakes the wait; without one (the
    // poll passes over -1), this is the pause before the next look.
    const auto until = exit_fd >= 0 ? deadline : std::min(deadline, now + kDaemonStopPoll);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p{exit_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 60'000))) < 0 && errno != EINTR) {
      const int error = errno;
      QH_LOG_DEBUG("taking the daemon as not gone: waiting for its end failed with errno {}", error);
      return DaemonEnd::TimedOut;
    }
  }
}

Status daemon_await_stop(const DaemonPaths& paths, int exit_fd, Clock::time_point deadline) {
  const DaemonEnd end = daemon_wait_end(paths, exit_fd, deadline);
  if (end == DaemonEnd::Gone) return ok_status();
  QH_TRY_ASSIGN(removed, daemon_remove_leftover_runtime_files(paths));
  if (!removed && end == DaemonEnd::TimedOut) return not_stopped();
  return ok_status();
}

Status daemon_stop_running(DaemonClient& client, const DaemonPaths& paths) {
  const UniqueFd exit_fd = daemon_exit_fd(client);
  // The answer is read within the same limit as the going, each from its
  // own start: the daemon's time to go counts from its answer, as it
  // always has.
  const Status asked = daemon_request_expect_ok_by(client, request::Shutdown{}, Clock::now() + kDaemonStopWait);
  if (!asked.ok()) {
    if (asked.error().os_error() != ETIMEDOUT) return asked;
    QH_LOG_DEBUG("the daemon did not answer the shutdown request in time");
    return not_stopped();
  }
  return daemon_await_stop(paths, exit_fd.get(), Clock::now() + kDaemonStopWait);
}

}  // namespace qh
