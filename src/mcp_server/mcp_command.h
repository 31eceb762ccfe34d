#pragma once
// The handler of `quillhart mcp`'s management subcommands: `receipts` and
// `notify`. The servers (plain `mcp` and `mcp serve`) are not dispatched here.

#include "base/result.h"
#include "core/command_context.h"
#include "mcp_server/mcp_args.h"

namespace qh {

Status mcp_command_run(const McpArgs& args, CommandContext& ctx);

}  // namespace qh
