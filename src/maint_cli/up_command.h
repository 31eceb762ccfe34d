#pragma once
// `quillhart up`: the private state directories of the maintenance engine
// made ready, whether `gh` is signed in and which agents are installed, and
// with --repo whether the repository's enrollment is complete and still
// matches GitHub, so that `maint run` can start.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/command_context.h"
#include "maintenance/process/process_runner.h"
#include "maintenance/up_args.h"

namespace qh {

// Limit of each `gh` call `up` makes.
inline constexpr uint64_t kUpGhLimitSecs = 60;

Status up_command_run(const UpArgs& args, CommandContext& ctx);

// `gh <args>` within the limit, in the command's own environment. A time-out
// reads as any other failure to run: "could not run gh", the cause naming the
// program and the limit.
Result<ChildRunResult> up_run_gh(std::vector<std::string> args, uint64_t limit_secs = kUpGhLimitSecs);
// Whether `gh auth status` succeeds within the limit; a gh that cannot run
// or times out is not signed in.
bool up_gh_authenticated(uint64_t limit_secs = kUpGhLimitSecs);

}  // namespace qh
