#include "mcp_server/mcp_command.h"

#include "core/overload.h"
#include "mcp_server/notify/notify_command.h"
#include "mcp_server/receipts/receipts_command.h"

namespace qh {

Status mcp_command_run(const McpArgs& args, CommandContext& ctx) {
  if (!args.command) return AppError("`quillhart mcp` serves MCP itself; this handler runs its subcommands");
  return std::visit(Overload{
                        [&](const ServeArgs&) -> Status {
                          return AppError("`quillhart mcp serve` is not handled here");
                        },
                        [&](const McpCommand::Notify& c) { return mcp_notify_command_run(c, ctx); },
                        [&](const McpCommand::Receipts& c) { return mcp_receipts_command_run(c, ctx); },
                    },
                    args.command->value);
}

}  // namespace qh
