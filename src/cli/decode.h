#pragma once
// Decoding a parse result of the whole command line into its records.

#include "base/result.h"
#include "cli/arg_matches.h"
#include "cli/commands.h"

namespace qh {

// The top-level command chosen in `root` (taken out of it) as its `Commands`
// variant, or one of the three decoding errors.
Result<Commands> commands_from_arg_matches(ArgMatches& root);

// The root record: the global --log-format and the command, when one was
// chosen.
Result<Cli> cli_from_arg_matches(ArgMatches& root);

}  // namespace qh
