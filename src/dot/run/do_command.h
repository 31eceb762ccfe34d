#pragma once
// `quillhart do <task>`: one task for dot, reported in plain words or as
// JSON.

#include "base/result.h"
#include "core/command_context.h"
#include "dot/do_args.h"

namespace qh {

// Fails with "task did not finish" (after printing the report) when the
// task failed.
Status do_command_run(const DoArgs& args, CommandContext& ctx);

}  // namespace qh
