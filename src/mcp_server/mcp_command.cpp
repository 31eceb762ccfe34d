/*
 * Runs `quillhart mcp`. Without a subcommand it serves MCP over standard input and output with a
 * scope set, client label and transport settings built from the arguments. With a subcommand it
 * visits the variant and hands off to the serve, notify or receipts handler.
 */
#include "mcp_server/mcp_command.h"

#include <unistd.h>

#include "core/overload.h"
#include "mcp_server/auth/scopes.h"
#include "mcp_server/http/serve.h"
#include "mcp_server/notify/notify_command.h"
#include "mcp_server/receipts/receipts_command.h"
#include "mcp_server/rpc/session.h"
#include "mcp_server/rpc/stdio_server.h"

namespace qh {

Status mcp_stdio_command_run(const McpArgs& args, CommandContext& ctx) {
  DispatchSettings settings;
  // With a broker, the broker's fixed scopes replace the --scope values, which are never parsed.
  // Without one, a parse error returns before any session exists.
  if (args.broker) {
    settings.scope_set = broker_client_scopes();
  } else {
    QH_TRY_ASSIGN(scopes, parse_client_scopes(args.scopes));
    settings.scope_set = std::move(scopes);
  }
  // An empty client label becomes "stdio".
  settings.client = args.client.empty() ? std::string("stdio") : args.client;
  settings.socket = args.socket;
  settings.broker = args.broker;
  settings.chat = args.chat;
  settings.data_home = ctx.data_home;
  RpcSession session = rpc_session_new(std::move(settings));
  // Nothing else may write to standard output while the transport owns it.
  ctx.out.flush();
  return mcp_stdio_serve(STDIN_FILENO, STDOUT_FILENO, session);
}

Status mcp_command_run(const McpArgs& args, CommandContext& ctx) {
  if (!args.command) return mcp_stdio_command_run(args, ctx);
  return std::visit(Overload{
                        [&](const ServeArgs& serve) { return mcp_serve_run(args, serve, ctx); },
                        [&](const McpCommand::Notify& c) { return mcp_notify_command_run(c, ctx); },
                        [&](const McpCommand::Receipts& c) { return mcp_receipts_command_run(c, ctx); },
                    },
                    args.command->value);
}

}  // namespace qh
