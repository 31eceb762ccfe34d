#pragma once
// The supervised run loop behind `run`, `switch`, `continue` and `profile
// run`: the agent runs on a pseudo-terminal relayed to the user's terminal,
// "/switch <agent>" typed on a line of its own moves the work to another
// agent, and a usage pass at most every 5 seconds may ask for a checkpoint
// and pauses the agent at a cost cap.

#include <filesystem>

#include "base/result.h"
#include "supervisor/launch_plan.h"

namespace qh {

// Whether a typed "/switch" may replace the agent (`profile run` refuses).
enum class InSessionSwitch { Allowed, Refused };

// "interactive agent switching needs a TTY" unless standard input and
// standard output are both terminals.
Status require_interactive_terminal();

// Runs the plan until the agent exits (success only for exit status 0) or
// standard input ends (success, the agent stopped). The user's terminal is
// left raw mode and restored on every way out. The data home holds the cost
// caps and prices the usage passes read.
Status run_supervised(const LaunchPlan& plan, const std::filesystem::path& data_home,
                      const std::filesystem::path& usage_workspace, InSessionSwitch switching);

}  // namespace qh
