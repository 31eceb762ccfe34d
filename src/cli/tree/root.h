#pragma once

#include "cli/command_spec.h"

namespace qh {

// The complete command tree, built afresh.
CommandSpec build_cli_command();
// The tree this process parses with, built on first use.
const CommandSpec& cli_command_tree();

}  // namespace qh
