#pragma once
// The pieces of the `maint` subtree that other parts of the tree and the
// decoders reuse.

#include "base/result.h"
#include "cli/arg_matches.h"
#include "cli/command_spec.h"
#include "maintenance/maint_command_args.h"

namespace qh {

// Adds the seven subcommands, in help order, to the `maint` command under
// construction.
CommandSpec build_maint_command(CommandSpec maint);
// Adds the options of `maint enroll`; sets no about text.
CommandSpec build_enroll_args(CommandSpec enroll);
// Adds the job id positional and --json shared by `maint get` and `maint cancel`.
CommandSpec build_job_args(CommandSpec command);

Result<JobArgs> job_args_from_arg_matches(ArgMatches& matches);

}  // namespace qh
