/*
 * Catches SIGTERM, SIGHUP and SIGINT while one TerminationSignals object lives, so a command can
 * end its own way instead of at once. The handler records only the first signal and writes a byte
 * to a non-blocking pipe whose read end the command can poll. catch_signals claims a process-wide
 * flag, makes the pipe, publishes its write end and then installs the handler signal by signal
 * through change_signal_action, saving each action it replaces. The destructor puts those actions
 * back in reverse, closes the pipe and releases the flag.
 */
#include "platform/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "base/exit_status.h"
#include "platform/platform.h"
#include "platform/termination_cleanup.h"

namespace qh::platform {

namespace {

// The saved actions are indexed in this same order, so the destructor's reverse walk pairs each
// signal with its own previous action.
constexpr std::array<int, 3> kCaughtTerminationSignals = {SIGTERM, SIGHUP, SIGINT};

// What the handler touches: lock-free atomics only.
std::atomic<bool> g_termination_owned{false};
// 0 means nothing has arrived yet, because signal numbers are never 0.
std::atomic<int> g_termination_first{0};
// -1 tells the handler that there is no pipe to write to.
std::atomic<int> g_termination_wake{-1};

extern "C" void note_termination_signal(int sig) {
  // write() may change errno, and errno belongs to the code the signal interrupted.
  const int saved_errno = errno;
  int none = 0;
  // This exchange succeeds only while the value is still 0, so a later signal never replaces the
  // first.
  g_termination_first.compare_exchange_strong(none, sig);
  const int fd = g_termination_wake.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already says what this byte would.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

struct TerminationSignals::Saved {
  std::array<struct sigaction, kCaughtTerminationSignals.size()> previous{};
  size_t installed = 0;
};

Result<std::unique_ptr<TerminationSignals>> TerminationSignals::catch_signals() {
  bool expected = false;
  // A second caller is refused while an object lives. Its early return leaves the flag set for the
  // owner.
  if (!g_termination_owned.compare_exchange_strong(expected, true)) {
    return AppError("termination signals are already caught in this process");
  }
  std::unique_ptr<TerminationSignals> caught(new TerminationSignals());
  caught->saved_ = std::make_unique<Saved>();
  int ends[2];
  // Non-blocking, so the handler's write can never block on a full pipe.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return AppError::from_errno(errno, "could not catch termination signals");
  }
  caught->wake_read_ = ends[0];
  caught->wake_write_ = ends[1];
  // Clears a signal recorded during an earlier object's life, so received() reports only this
  // one's.
  g_termination_first.store(0);
  // Published before any handler is installed, so even the first signal can wake a poller.
  g_termination_wake.store(caught->wake_write_);
  struct sigaction action {};
  action.sa_handler = note_termination_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART restarts system calls the handler interrupts instead of failing them with EINTR.
  action.sa_flags = SA_RESTART;
  for (int sig : kCaughtTerminationSignals) {
    if (Status changed = change_signal_action(sig, action, &caught->saved_->previous[caught->saved_->installed]);
        !changed.ok()) {
      // The destructor puts back the ones installed so far.
      return AppError::from_errno(changed.error().os_error(), "could not catch " + signal_name(sig));
    }
    // Counts only successful installs, so the destructor restores exactly those.
    ++caught->saved_->installed;
  }
  return caught;
}

TerminationSignals::~TerminationSignals() {
  if (saved_) {
    // Walks from installed-1 down to 0 and does not run at all when nothing was installed, as
    // after a pipe2 failure.
    for (size_t i = saved_->installed; i-- > 0;) {
      // Nothing more can be done about an action that will not go back.
      (void)change_signal_action(kCaughtTerminationSignals[i], saved_->previous[i]);
    }
  }
  // Cleared before the closes below, so the handler does not go on holding a descriptor number
  // that is about to be closed.
  g_termination_wake.store(-1);
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
  // Released last, so a new object can claim the signals only once this one's state is gone.
  g_termination_owned.store(false);
}

std::optional<int> TerminationSignals::received() const {
  const int sig = g_termination_first.load();
  if (sig == 0) return std::nullopt;
  return sig;
}

AppError stopped_by_signal_error(int sig) {
  // For example, SIGTERM (15) gives a process status of 143.
  return AppError("stopped by " + signal_name(sig)).with_payload(ProcessExitStatus{128 + sig});
}

}  // namespace qh::platform
