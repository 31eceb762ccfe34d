#pragma once
// A test of what SIGINT, SIGTERM, SIGHUP or SIGQUIT does must not inherit
// them ignored from how the suite was started (under nohup, or as a
// background job of a script, which ignores SIGINT and SIGQUIT).

namespace qh::test {

// Sets the four signals to their default actions in this process, and so in
// every program it starts from now on. The default is set as the program
// itself sets it (platform::change_signal_action), so that files registered
// for removal on a signal stay covered.
void default_termination_signals();

}  // namespace qh::test
