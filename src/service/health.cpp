/*
 * Checks a served HTTP endpoint with one hand-written HTTP/1.1 request over TCP, and waits after a
 * start until that check passes. health_probe connects, sends `GET /healthz` with `Connection:
 * close`, reads at most 8192 bytes and tests the status line and body; wait_for_health repeats it
 * until the context's health_wait deadline, then gathers the newest service logs into its error.
 */
#include "service/health.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/text.h"
#include "core/unix_socket.h"
#include "service/service_files.h"
#include "service/service_manager.h"

namespace qh {

namespace {

constexpr size_t kHealthReplyMaxBytes = 8192;
constexpr std::chrono::milliseconds kHealthRetryPause{250};
constexpr uint64_t kHealthLogLines = 20;

// The status must be the first 12 bytes; the quoted "ok" may appear anywhere in the reply, headers
// included.
bool healthy_reply(std::string_view reply) {
  return reply.size() >= 12 && reply.substr(0, 12) == "HTTP/1.1 200" && reply.find("\"ok\"") != std::string_view::npos;
}

}  // namespace

bool health_probe(const SocketAddress& address, uint32_t seconds) {
  // One limit serves the connection attempt and every later receive and send; a failure to set the
  // socket limits is ignored.
  const std::chrono::milliseconds limit = std::chrono::seconds(seconds);
  auto conn = tcp_connect_within(address, limit);
  if (!conn.ok()) return false;
  const int fd = conn->get();
  (void)socket_set_receive_limit(fd, limit);
  (void)socket_set_send_limit(fd, limit);
  const std::string request =
      fmt::format("GET /healthz HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", address.to_string());
  if (!socket_send_all(fd, request).ok()) return false;
  // `Connection: close` lets the server end the reply; anything after 8192 bytes is never read, so
  // an "ok" beyond it is not seen.
  auto reply = read_up_to(fd, kHealthReplyMaxBytes);
  if (!reply.ok()) return false;
  if (!is_valid_utf8(*reply)) return false;
  return healthy_reply(*reply);
}

Result<SocketAddress> wait_for_health(ServiceContext& ctx, const SocketAddress& address) {
  const auto deadline = std::chrono::steady_clock::now() + ctx.health_wait;
  for (;;) {
    // The deadline is checked after the probe, so at least one probe runs even when health_wait is
    // zero.
    if (health_probe(address, 1)) return address;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kHealthRetryPause);
  }
  std::string logs;
  auto read = read_service_logs(ctx, kHealthLogLines);
  if (read.ok()) {
    logs = std::string(trim_end(*read));
  } else {
    logs = fmt::format("(no logs: {})", read.error().to_string());
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ctx.health_wait).count();
  return AppError(fmt::format(
      "the service did not answer http://{}/healthz within {} seconds.\nLast log lines:\n{}\nCommon causes: no API "
      "key ({}), the port is taken (reinstall with --bind 127.0.0.1:PORT), or a bad line in {}.",
      address.to_string(), secs, logs, kOperatorKeyCommand, display_path(service_env_path(ctx.data_home))));
}

}  // namespace qh
