#pragma once
// `quillhart mcp receipts`: verifies the whole receipt chain, then prints the
// newest receipts.

#include "base/result.h"
#include "core/command_context.h"
#include "mcp_server/mcp_args.h"

namespace qh {

// "Chain ok: {n} receipt(s) in {path}", then one line per receipt, newest
// first: ts, client, scope, tool, outcome and detail. A broken chain fails
// with its message and prints nothing.
Status mcp_receipts_command_run(const McpCommand::Receipts& args, CommandContext& ctx);

}  // namespace qh
