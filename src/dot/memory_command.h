#pragma once
// `quillhart memory show|open|search`: what dot remembers, printed, opened
// in an editor, or searched.

#include "base/result.h"
#include "core/command_context.h"
#include "dot/memory_args.h"

namespace qh {

Status memory_command_run(const MemoryCommand& command, CommandContext& ctx);

}  // namespace qh
