#pragma once

#include "cli/command_spec.h"

namespace qh {

// Adds the options of `mcp serve` to the `serve` command; sets no about text.
CommandSpec build_serve_args(CommandSpec serve);

}  // namespace qh
