#pragma once
// The handler of `quillhart maint`: each subcommand to its own handler.

#include "base/result.h"
#include "core/command_context.h"
#include "maintenance/maint_command_args.h"

namespace qh {

Status maint_command_run(const MaintCommand& command, CommandContext& ctx);

}  // namespace qh
