#include "mcp_server/http/serve.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fd_io.h"
#include "core/unique_fd.h"
#include "core/unix_socket.h"
#include "logging/log_macros.h"
#include "mcp_server/auth/keys.h"
#include "mcp_server/http/connection.h"
#include "mcp_server/http/legacy_token.h"
#include "platform/platform.h"
#include "platform/tcp_socket.h"

namespace qh {
namespace {

constexpr int kListenBacklog = 128;
// After a failed accept (out of descriptors, say) the loop waits this long
// rather than spinning on the same failure.
constexpr auto kAcceptFailurePause = std::chrono::milliseconds(100);

constexpr std::string_view kNonLoopback = "refusing non-loopback bind without --allow-lan and --behind-tls-proxy";

struct QueuedConnection {
  UniqueFd socket;
  TcpAddress peer;
};

// First in, first out, at most `capacity` entries; offering never waits.
// Workers never leave it: nothing on one connection ends a worker.
class ConnectionQueue {
 public:
  explicit ConnectionQueue(uint64_t capacity) : capacity_(capacity) {}

  // False when the queue is full; the connection stays with the caller.
  bool offer(QueuedConnection& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= capacity_) return false;
    entries_.push_back(std::move(connection));
    ready_.notify_one();
    return true;
  }

  QueuedConnection take() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !entries_.empty(); });
    QueuedConnection next = std::move(entries_.front());
    entries_.pop_front();
    return next;
  }

 private:
  const uint64_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<QueuedConnection> entries_;
};

[[noreturn]] void serve_worker(McpServeState& state, ConnectionQueue& queue) {
  for (;;) {
    QueuedConnection next = queue.take();
    try {
      serve_http_connection(state, std::move(next.socket), next.peer, std::chrono::steady_clock::now());
    } catch (const std::exception& e) {
      QH_LOG_WARN("mcp http connection failed: {}", e.what());
    }
  }
}

Result<std::vector<TcpAddress>> serve_resolve(std::string_view bind) {
  auto addresses = tcp_resolve(bind);
  if (!addresses.ok()) return std::move(addresses).error().context("cannot resolve --bind address");
  return addresses;
}

void serve_answer_busy(int fd) {
  McpHttpResponse response = http_error_response(503, "server busy");
  with_retry_after(response, std::chrono::seconds(1));
  (void)write_http_response(fd, response, new_request_id(), std::nullopt);
  (void)::shutdown(fd, SHUT_WR);
}

}  // namespace

Status check_cors_origin(std::string_view origin) {
  const auto refuse = [&] {
    return AppError(fmt::format("--cors-origin must be scheme://host[:port] with no path, not {}", origin));
  };
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return refuse();
  const std::string_view scheme = origin.substr(0, sep);
  const std::string_view rest = origin.substr(sep + 3);
  if (scheme != "http" && scheme != "https") return refuse();
  if (rest.empty() || rest.find_first_of("/?# *") != std::string_view::npos) return refuse();
  return ok_status();
}

Result<std::unique_ptr<McpServeState>> mcp_serve_state_new(const McpArgs& args, const ServeArgs& serve,
                                                           const std::filesystem::path& auth_dir) {
  QH_TRY_ASSIGN(scope_set, parse_client_scopes(args.scopes));
  std::vector<IpRange> trusted;
  for (const auto& value : serve.trusted_proxies) {
    QH_TRY_ASSIGN(range, parse_ip_or_cidr(value));
    trusted.push_back(range);
  }
  for (const auto& origin : serve.cors_origins) QH_TRY_STATUS(check_cors_origin(origin));
  QH_TRY_ASSIGN(legacy_token, take_legacy_token_from_environment());
  if (serve.allow_lan && !serve.behind_tls_proxy) {
    return AppError(
        "--allow-lan serves plain HTTP; pass --behind-tls-proxy to confirm TLS terminates at a trusted reverse "
        "proxy (see docs/production/security.md)");
  }
  if (serve.workers == 0) return AppError("workers and queue must be positive");
  if (serve.max_body_bytes == 0) return AppError("max body size must be positive");
  QH_TRY_ASSIGN(addresses, serve_resolve(serve.bind));
  if (!serve.allow_lan) {
    for (const auto& address : addresses) {
      if (!address.loopback()) return AppError(std::string(kNonLoopback));
    }
  }
  QH_TRY_ASSIGN(store, open_auth_store(auth_dir));
  std::optional<Sha256> legacy_digest;
  if (legacy_token) {
    legacy_digest = sha256_digest(*legacy_token);
  } else {
    QH_TRY_ASSIGN(active, auth_store_count_active_keys(store, clock_now_ms()));
    if (active < 1) {
      return AppError(fmt::format(
          "no credential can authenticate: create one with `quillhart admin key create --tenant local --kind "
          "operator --scope read,execute` (or set {}, deprecated)",
          kLegacyTokenVariable));
    }
  }

  const auto rates = rate_limit_rates(serve.requests_per_minute, serve.auth_failures_per_minute);
  auto state = std::make_unique<McpServeState>(rates);
  state->trusted_proxies = std::move(trusted);
  state->cors_origins = serve.cors_origins;
  state->max_body_bytes = serve.max_body_bytes;
  state->workers = serve.workers;
  state->queue_length = serve.workers > UINT64_MAX / 4 ? UINT64_MAX : serve.workers * 4;
  state->dispatch.scope_set = scope_set;
  state->dispatch.client = args.client;
  state->dispatch.socket = args.socket;
  state->dispatch.broker = args.broker;
  state->dispatch.chat = args.chat;
  state->auth.legacy_scopes = expand_role_scopes(scope_set.classes, scope_set.scopes);
  state->auth.auth_dir = auth_dir;
  state->auth.legacy_digest = legacy_digest;
  state->auth.hide_desktop = !serve.expose_desktop;
  state->auth.store = std::move(store);
  return state;
}

Status mcp_serve_run(const McpArgs& args, const ServeArgs& serve, CommandContext& ctx) {
  QH_TRY_ASSIGN(state, mcp_serve_state_new(args, serve, mcp_auth_dir(ctx.data_home)));
  state->dispatch.data_home = ctx.data_home;
  QH_TRY_ASSIGN(addresses, serve_resolve(serve.bind));
  UniqueFd listener;
  AppError last_error("the address resolves to nothing");
  for (const auto& address : addresses) {
    auto listening = tcp_listen(address, kListenBacklog);
    if (listening.ok()) {
      listener.reset(*listening);
      break;
    }
    last_error = std::move(listening).error();
  }
  if (!listener) return std::move(last_error).context("cannot bind --bind address");
  QH_TRY_ASSIGN(local, socket_local_address(listener.get()));
  if (!serve.allow_lan && !local.loopback()) return AppError(std::string(kNonLoopback));

  (void)write_all(STDERR_FILENO, fmt::format("quillhart mcp serve on http://{}/mcp (loopback_only={}, workers={})\n",
                                             local.text(), local.loopback() ? "true" : "false", state->workers));

  // Shared with the workers, which serve until the process ends and are
  // never joined.
  std::shared_ptr<McpServeState> shared_state = std::move(state);
  auto queue = std::make_shared<ConnectionQueue>(shared_state->queue_length);
  for (uint64_t i = 0; i < shared_state->workers; ++i) {
    try {
      std::thread([shared_state, queue, i] {
        platform::set_current_thread_name(fmt::format("mcp-http-{}", i));
        serve_worker(*shared_state, *queue);
      }).detach();
    } catch (const std::system_error& e) {
      return AppError(std::string("cannot start a worker: ") + e.what());
    }
  }
  for (;;) {
    auto accepted = tcp_accept(listener.get());
    if (!accepted.ok()) {
      (void)write_all(STDERR_FILENO, "quillhart mcp http: accept failed: " + accepted.error().to_string() + "\n");
      std::this_thread::sleep_for(kAcceptFailurePause);
      continue;
    }
    QueuedConnection connection{UniqueFd(accepted->socket), accepted->peer};
    if (!queue->offer(connection)) serve_answer_busy(connection.socket.get());
  }
}

}  // namespace qh
