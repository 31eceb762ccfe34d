/*
 * Builds, signs and posts webhook events. webhook_send loads the notify config and drops events
 * whose kind is not subscribed. It then reads the secret from the environment, checks the URL
 * again and takes one timestamp. It builds the body with webhook_payload and signs
 * "{timestamp}.{body}" with webhook_signature. post_with_curl pipes that body to a curl child and
 * waits for it under a backstop. Kind names come from one table indexed by the enum's value, so
 * the table and WebhookEventKind must list kinds in the same order.
 */
#include "mcp_server/notify/webhook.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/env.h"
#include "core/fd_io.h"
#include "core/hash.h"
#include "core/text.h"
#include "json/writer.h"
#include "mcp_server/notify/notify_config.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/child_run.h"
#include "process_group/command_env.h"
#include "redact/redact.h"

namespace qh {

namespace {

// Indexed by WebhookEventKind's underlying value (RunFinished 0, PermissionNeeded 1, LimitHit 2,
// Test 3); a new kind needs an entry at its own index here and in the enum.
constexpr std::string_view kEventKindNames[] = {"run_finished", "permission_needed", "limit_hit", "test"};
// curl's own limit on the transfer, and the kill behind it should curl not
// keep to it.
constexpr std::string_view kCurlMaxTimeSecs = "10";
// Five seconds beyond curl's own 10-second --max-time, so curl normally ends the transfer itself
// and the kill only meets a curl that overruns it.
constexpr auto kCurlBackstop = std::chrono::seconds(15);
// What of curl's standard error is kept for the message.
constexpr uint64_t kCurlStderrCap = 64 * 1024;

// An unset variable and a value that is not valid UTF-8 both give the "is not set" message;
// emptiness is tested only after the value is known to be text.
Result<std::string> webhook_secret(const std::string& name) {
  const auto value = env_raw(name.c_str());
  if (!value || !is_valid_utf8(*value)) return AppError(fmt::format("environment variable {} is not set", name));
  // An empty key would let anyone compute the signature.
  if (value->empty()) return AppError(fmt::format("environment variable {} is empty", name));
  return *value;
}

AppError delivery_failed(std::string_view why) {
  return AppError(fmt::format("webhook delivery failed: {}", why));
}

// Posts the body with curl; its standard error explains a failure.
Status post_with_curl(const NotifyConfig& config, uint64_t timestamp, const std::string& signature,
                      const std::string& body) {
  // "--data-binary @-" makes curl read the body from its standard input, so only the headers and
  // URL are on the command line. --fail turns an HTTP error status into a non-zero exit.
  ChildCommand curl("curl");
  curl.args({"--silent", "--show-error", "--fail", "--max-time", std::string(kCurlMaxTimeSecs), "-X", "POST", "-H",
             "Content-Type: application/json", "-H", fmt::format("X-Webhook-Timestamp: {}", timestamp), "-H",
             fmt::format("X-Webhook-Signature-V2: {}", signature), "--data-binary", "@-", config.url});
  command_env_allowlist(curl, {});
  curl.stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  // A process group of its own lets child_kill_group_and_reap stop curl together with anything it
  // started.
  curl.grouping(ProcessGrouping::NewProcessGroup);
  auto started = curl.spawn();
  // A failed spawn, such as no curl on the search path, keeps the system's error under this
  // context.
  if (!started.ok()) return std::move(started).error().context("curl is required to deliver webhooks");
  ChildProcess& child = *started;
  {
    // The block closes the write end when it ends, so curl sees the end of the body before
    // run_started_child waits on it. Left open, curl would wait for more input until the backstop.
    UniqueFd in = child.take_stdin();
    if (auto wrote = write_all(in.get(), body); !wrote.ok()) {
      // On a failed write, curl is killed and reaped before the write's error is returned, so no
      // child outlives the call.
      child_kill_group_and_reap(child);
      return wrote;
    }
  }
  // The backstop limit applies to the wait, and at most kCurlStderrCap bytes of output are kept
  // for the message.
  ChildLimits limits;
  limits.time_limit = kCurlBackstop;
  limits.stream_cap = kCurlStderrCap;
  limits.on_cap = CapOverflow::Drain;
  QH_TRY_ASSIGN(run, run_started_child(child, limits));
  // TimedOut is the backstop's kill, reported with its 15 seconds rather than curl's own limit.
  if (run.end == ChildEnd::TimedOut) {
    return delivery_failed(fmt::format("curl was stopped after {} seconds", kCurlBackstop.count()));
  }
  if (run.exit_code() == 0) return ok_status();
  // curl's standard error is decoded lossily, trimmed and redacted, then escaped line by line, so
  // the message carries no raw control bytes.
  return delivery_failed(escape_control_chars_by_line(redact_secrets(std::string(trim(utf8_lossy(run.err)))).text));
}

}  // namespace

// No bounds check: `kind` must be one of the four enum values.
std::string_view webhook_event_kind_name(WebhookEventKind kind) { return kEventKindNames[static_cast<size_t>(kind)]; }

// Exact byte comparison over the table, so "Test" or "test " gives nothing.
std::optional<WebhookEventKind> webhook_event_kind_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kEventKindNames); ++i) {
    if (kEventKindNames[i] == name) return static_cast<WebhookEventKind>(i);
  }
  return std::nullopt;
}

WebhookEvent webhook_test_event() {
  WebhookEvent e;
  e.kind = WebhookEventKind::Test;
  e.title = "Quillhart webhook test";
  e.summary = "If you can read this, Quillhart can reach your Hermes route.";
  return e;
}

// Title and summary are redacted once and reused in the message, so `message`, `title` and
// `summary` always agree. Absent optional members are written as null.
std::string webhook_payload(const WebhookEvent& event) {
  const std::string title = redact_secrets(event.title).text;
  const std::string summary = redact_secrets(event.summary).text;
  JsonWriter w;
  w.begin_sorted_object()
      .member("agent", event.agent)
      .member("approvalId", event.approval_id)
      .member("chatId", event.chat_id)
      .member("event", webhook_event_kind_name(event.kind))
      .member("message", fmt::format("Quillhart: {} {} {}", title, kEmDash, summary))
      .member("project", event.project)
      .member("source", "quillhart")
      .member("summary", summary)
      .member("title", title)
      .end_object();
  // Texts and nulls only: nothing here can fail to write.
  auto text = std::move(w).finish();
  // Should finish fail anyway, an empty body is what gets signed and posted.
  return text.ok() ? std::move(text).value() : std::string();
}

std::string webhook_signature(std::string_view secret, uint64_t timestamp, std::string_view body) {
  // With timestamp 42, the MAC input is "42." followed by the exact body bytes; any change to the
  // body after signing breaks the signature.
  const Sha256 mac = hmac_sha256(secret, fmt::format("{}.{}", timestamp, body));
  // The 32-byte digest becomes 64 lower-case hex characters.
  return hex_lower(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

Result<bool> webhook_send(const std::filesystem::path& data_home, const WebhookEvent& event,
                          const WebhookOptions& options) {
  // A missing notify.json gives nullopt and so `false`; a loader error is returned as it is.
  QH_TRY_ASSIGN(config, notify_config_load(data_home));
  if (!config) return false;
  // Test events bypass the filter. An empty `events` list means every kind; otherwise the kind's
  // name must appear in it exactly.
  if (event.kind != WebhookEventKind::Test && !config->events.empty() &&
      std::find(config->events.begin(), config->events.end(), webhook_event_kind_name(event.kind)) ==
          config->events.end()) {
    return false;
  }
  // The secret is read at each send, and before the URL check, so an unset variable is the error
  // reported first.
  QH_TRY_ASSIGN(secret, webhook_secret(config->secret_env));
  // notify.json may have been edited by hand since it was saved: a value
  // that is not an http(s) URL never reaches curl's command line, where it
  // could read as an option or another protocol.
  QH_TRY_STATUS(notify_url_check(config->url));
  // A caller's clock replaces the wall clock. The same value is signed and sent in the timestamp
  // header.
  const uint64_t timestamp = options.now_secs ? options.now_secs() : unix_now_secs();
  const std::string body = webhook_payload(event);
  QH_TRY_STATUS(post_with_curl(*config, timestamp, webhook_signature(secret, timestamp, body), body));
  return true;
}

}  // namespace qh
