#pragma once

#include "base/result.h"
#include "cli/commands.h"
#include "core/command_context.h"

namespace qh {

// Hands a decoded command to the handler of the subsystem that owns it.
// Every handler has the one shape `Status run(const Record&, CommandContext&)`.
Status dispatch_command(const Commands& command, CommandContext& ctx);

}  // namespace qh
