#pragma once
// `quillhart up`: the private state directories of the maintenance engine
// made ready, whether `gh` is signed in and which agents are installed, and
// with --repo whether the repository's enrollment is complete and still
// matches GitHub, so that `maint run` can start.

#include <cstdint>

#include "base/result.h"
#include "core/command_context.h"
#include "maintenance/up_args.h"

namespace qh {

// Limit of each `gh` call `up` makes.
inline constexpr uint64_t kUpGhLimitSecs = 60;

Status up_command_run(const UpArgs& args, CommandContext& ctx);

}  // namespace qh
