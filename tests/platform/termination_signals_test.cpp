/*
 * Checks the catcher for SIGTERM, SIGHUP and SIGINT. While its object lives, a signal is noted and
 * makes the wake descriptor readable instead of ending the process, and a second catcher cannot be
 * made. Its end puts back the disposition it found. The error for a stop by a signal is checked
 * too.
 */
#include "platform/termination_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include "base/exit_status.h"
#include "platform/platform.h"

namespace qh::platform {
namespace {

struct sigaction termination_disposition_of(int sig) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now;
}

bool termination_wake_readable(int fd) {
  struct pollfd p {fd, POLLIN, 0};
  // A zero timeout makes this a check that never blocks.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(TerminationSignals, EachIsNotedAndWakesAPollInsteadOfEndingTheProcess) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal_name(sig));
    // Kept so that, once the catcher is gone, the test can check that the old disposition came
    // back.
    const auto before = termination_disposition_of(sig).sa_handler;
    {
      auto caught = TerminationSignals::catch_signals();
      ASSERT_TRUE(caught.ok()) << caught.error().to_string();
      const TerminationSignals& signals = **caught;
      EXPECT_FALSE(signals.received().has_value());
      EXPECT_FALSE(termination_wake_readable(signals.wake_fd()));
      // One catcher at a time.
      EXPECT_FALSE(TerminationSignals::catch_signals().ok());

      ASSERT_EQ(::raise(sig), 0);
      EXPECT_EQ(signals.received(), sig);
      EXPECT_TRUE(termination_wake_readable(signals.wake_fd()));
      // The first one stays the one reported.
      ASSERT_EQ(::raise(sig == SIGTERM ? SIGINT : SIGTERM), 0);
      EXPECT_EQ(signals.received(), sig);
    }
    // Gone with its object: the disposition found is back, and a new
    // catcher starts with nothing received.
    EXPECT_EQ(termination_disposition_of(sig).sa_handler, before);
    auto again = TerminationSignals::catch_signals();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE((*again)->received().has_value());
  }
}

TEST(TerminationSignals, TheErrorOfAStopNamesTheSignalAndAsksForItsShellStatus) {
  const AppError err = stopped_by_signal_error(SIGTERM);
  EXPECT_EQ(err.to_string(), "stopped by SIGTERM");
  ASSERT_NE(err.payload<ProcessExitStatus>(), nullptr);
  // The code is 128 plus the signal number, the status a shell reports for a process that a signal
  // ended: 143 for SIGTERM on Linux.
  EXPECT_EQ(err.payload<ProcessExitStatus>()->code, 128 + SIGTERM);
}

}  // namespace
}  // namespace qh::platform
