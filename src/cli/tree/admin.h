#pragma once

#include "base/result.h"
#include "cli/arg_matches.h"
#include "cli/command_spec.h"
#include "mcp_server/admin_args.h"

namespace qh {

// Adds create, list, revoke and rotate to the `key` command; its caller
// then requires a subcommand and sets the about text.
CommandSpec build_admin_key_command(CommandSpec key);

Result<TenantCommand> tenant_command_from_arg_matches(ArgMatches& matches);
Result<KeyCommand> key_command_from_arg_matches(ArgMatches& matches);
// One decoder for the grants of both `admin repo` and `admin provider`.
Result<GrantCommand> grant_command_from_arg_matches(ArgMatches& matches);

}  // namespace qh
