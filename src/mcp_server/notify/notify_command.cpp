/*
 * Handles `quillhart mcp notify`. It merges the given options over the saved notify.json, checks
 * every event name, the URL and the secret variable's name, and saves. With --test it then sends a
 * test event through webhook_send.
 */
#include "mcp_server/notify/notify_command.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "core/text.h"
#include "mcp_server/notify/notify_config.h"

namespace qh {

namespace {

// Accepts only ASCII letters, digits and underscores, and rejects an empty name. "HOOK_SECRET"
// passes; a pasted secret containing "-" or "=" fails.
bool variable_name_ok(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Status send_test(CommandContext& ctx, const WebhookOptions& webhook) {
  QH_TRY_ASSIGN(delivered, webhook_send(ctx.data_home, webhook_test_event(), webhook));
  // A false result from webhook_send is not an error. It prints how to configure a webhook
  // instead.
  ctx.out << (delivered ? "Test event delivered\n"
                        : "No webhook configured. Run: quillhart mcp notify --url <url> --secret-env <NAME>\n");
  return ok_status();
}

}  // namespace

Status mcp_notify_command_run(const McpCommand::Notify& args, CommandContext& ctx, const WebhookOptions& webhook) {
  // With nothing to change, no file is read or written.
  if (!args.url && !args.secret_env && args.events.empty()) {
    return args.test ? send_test(ctx, webhook) : ok_status();
  }
  QH_TRY_ASSIGN(saved, notify_config_load(ctx.data_home));
  // With no saved file, the merge starts from a default NotifyConfig.
  NotifyConfig config = saved.value_or(NotifyConfig{});
  if (args.url) config.url = *args.url;
  if (args.secret_env) config.secret_env = *args.secret_env;
  // The given events replace the saved list; they are not added to it.
  if (!args.events.empty()) config.events = args.events;
  // The merged list is checked, so a bad event already in the saved file also fails the command.
  for (const std::string& event : config.events) {
    if (!webhook_event_kind_from_name(event)) return AppError(fmt::format("unknown event {}", event));
  }
  QH_TRY_STATUS(notify_url_check(config.url));
  if (!variable_name_ok(config.secret_env)) {
    return AppError("secret-env must name an environment variable, not hold a secret");
  }
  QH_TRY_STATUS(notify_config_save(ctx.data_home, config));
  ctx.out << fmt::format("Saved {} (secret read from ${})\n", escape_control_chars(display_path(notify_config_path(ctx.data_home))),
                         config.secret_env);
  return args.test ? send_test(ctx, webhook) : ok_status();
}

}  // namespace qh
