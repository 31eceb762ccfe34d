#pragma once
// Signed webhook posts: one JSON event posted with `curl` to the configured
// URL, signed with HMAC-SHA-256 under a secret read from the environment at
// the moment of sending. Synchronous, once, no retry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

enum class WebhookEventKind : uint8_t { RunFinished = 0, PermissionNeeded = 1, LimitHit = 2, Test = 3 };

// "run_finished", "permission_needed", "limit_hit", "test".
std::string_view webhook_event_kind_name(WebhookEventKind kind);
// The kind of an exact, lower-case name.
std::optional<WebhookEventKind> webhook_event_kind_from_name(std::string_view name);

struct WebhookEvent {
  WebhookEventKind kind = WebhookEventKind::Test;
  std::string title;
  std::string summary;
  std::optional<std::string> chat_id;
  std::optional<std::string> agent;
  std::optional<std::string> project;
  std::optional<std::string> approval_id;
};

// The event `mcp notify --test` sends.
WebhookEvent webhook_test_event();

// The posted body: compact JSON with agent, approvalId, chatId, event,
// message ("Quillhart: {title} — {summary}"), project, source, summary and
// title, in that (byte) order; title and summary with secrets redacted.
std::string webhook_payload(const WebhookEvent& event);
// The signature header's value: HMAC-SHA-256 of "{timestamp}.{body}" under
// the secret, lower-case hex.
std::string webhook_signature(std::string_view secret, uint64_t timestamp, std::string_view body);

struct WebhookOptions {
  // Whole seconds since the epoch at signing.
  uint64_t (*now_secs)() = nullptr;  // nullptr: the wall clock
};

// Sends the event when notify.json exists and subscribes to its kind (test
// events always go). False when nothing was sent for those reasons.
// Errors: the config loader's; "environment variable {} is not set" (unset
// or not UTF-8) or "... is empty"; the URL check; "curl is required to
// deliver webhooks" over the system's error; "webhook delivery failed: {}"
// with curl's redacted standard error, its lines as
// escape_control_chars_by_line shows them.
Result<bool> webhook_send(const std::filesystem::path& data_home, const WebhookEvent& event,
                          const WebhookOptions& options = {});

}  // namespace qh
