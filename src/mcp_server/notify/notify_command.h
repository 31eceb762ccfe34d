#pragma once
// `quillhart mcp notify`: saves the webhook configuration and sends a test
// event.

#include "base/result.h"
#include "core/command_context.h"
#include "mcp_server/mcp_args.h"
#include "mcp_server/notify/webhook.h"

namespace qh {

// Without --url, --secret-env and --event: nothing, or with --test the test
// event. Otherwise merges the options over the saved file, checks the event
// kinds ("unknown event {}"), the URL and the variable name ("secret-env
// must name an environment variable, not hold a secret"), saves and, with
// --test, sends.
Status mcp_notify_command_run(const McpCommand::Notify& args, CommandContext& ctx,
                              const WebhookOptions& webhook = {});

}  // namespace qh
