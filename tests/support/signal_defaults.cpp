/*
 * Resets the four termination signals to their default actions through the program's own helper,
 * whose result is ignored.
 */
#include "support/signal_defaults.h"

#include <signal.h>

#include "platform/termination_cleanup.h"

namespace qh::test {

void default_termination_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) (void)platform::change_signal_action(sig, default_action);
}

}  // namespace qh::test
