#pragma once
// The subcommands of `service` and the default texts they share. The default
// texts stand for typed values; each is made once per process, the first
// time it is asked for, so every build of the tree shows the same text.

#include <string>

#include "cli/command_spec.h"

namespace qh {

// Adds install, start, stop, restart, status, uninstall, logs and the hidden
// run to the `service` command, whose name is already set. The caller makes
// it require a subcommand and gives its about text.
CommandSpec build_service_command(CommandSpec service);

// "50": the default of `service logs --lines`.
const std::string& service_logs_default_lines();
// "mcp-serve": the default of `--what` for `service install` and for
// `service run`, each its own copy, read from the possible value itself.
const std::string& service_what_values_install();
const std::string& service_what_values_run();

}  // namespace qh
