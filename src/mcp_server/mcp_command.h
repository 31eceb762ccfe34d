#pragma once
// The handler of `quillhart mcp`: without a subcommand the MCP server over
// standard input and output; `serve` (HTTP), `receipts` and `notify`.

#include "base/result.h"
#include "core/command_context.h"
#include "mcp_server/mcp_args.h"

namespace qh {

// MCP over standard input and output with the command's scopes, socket,
// client label, broker and chat.
Status mcp_stdio_command_run(const McpArgs& args, CommandContext& ctx);

Status mcp_command_run(const McpArgs& args, CommandContext& ctx);

}  // namespace qh
