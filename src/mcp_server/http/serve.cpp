#include "mcp_server/http/serve.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fd_io.h"
#include "core/local_server.h"
#include "core/socket_address.h"
#include "core/unique_fd.h"
#include "core/unix_socket.h"
#include "logging/log_macros.h"
#include "mcp_server/auth/keys.h"
#include "mcp_server/http/client_address.h"
#include "mcp_server/http/connection.h"
#include "mcp_server/http/legacy_token.h"
#include "platform/platform.h"
#include "platform/termination_signals.h"

namespace qh {
namespace {

constexpr int kListenBacklog = 128;
// After a failed accept (out of descriptors, say) the loop waits this long
// rather than spinning on the same failure.
constexpr auto kAcceptFailurePause = std::chrono::milliseconds(100);

constexpr std::string_view kNonLoopback = "refusing non-loopback bind without --allow-lan and --behind-tls-proxy";

// A connection with a TCP peer, as the workers take it.
struct QueuedConnection {
  UniqueFd socket;
  SocketAddress peer;
};

// First in, first out, at most `capacity` entries; offering never waits.
// Nothing on one connection ends a worker: once the queue is closed it takes
// nothing more, and the workers leave when what still waits in it is taken.
class ConnectionQueue {
 public:
  explicit ConnectionQueue(uint64_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed; the connection stays with the
  // caller.
  bool offer(QueuedConnection& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || entries_.size() >= capacity_) return false;
    entries_.push_back(std::move(connection));
    ready_.notify_one();
    return true;
  }

  // The next connection; nothing once the queue is closed and empty.
  std::optional<QueuedConnection> take() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !entries_.empty(); });
    if (entries_.empty()) return std::nullopt;
    QueuedConnection next = std::move(entries_.front());
    entries_.pop_front();
    return next;
  }

  // Takes nothing more; what already waits is still handed out.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  const uint64_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<QueuedConnection> entries_;
  bool closed_ = false;
};

void serve_worker(McpServeState& state, ConnectionQueue& queue) {
  while (auto next = queue.take()) {
    try {
      serve_http_connection(state, std::move(next->socket), next->peer, std::chrono::steady_clock::now());
    } catch (const std::exception& e) {
      QH_LOG_WARN("mcp http connection failed: {}", e.what());
    }
  }
}

// The numbered workers over one queue. Going away closes the queue and
// joins them: between them they serve every connection still queued, each
// under its usual deadlines, and then leave.
class WorkerPool {
 public:
  WorkerPool(McpServeState& state, uint64_t queue_length) : state_(state), queue_(queue_length) {}
  ~WorkerPool() {
    queue_.close();
    for (std::thread& worker : workers_) worker.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  Status start(uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      try {
        workers_.emplace_back([this, i] {
          platform::set_current_thread_name(fmt::format("mcp-http-{}", i));
          serve_worker(state_, queue_);
        });
      } catch (const std::system_error& e) {
        return AppError(std::string("cannot start a worker: ") + e.what());
      }
    }
    return ok_status();
  }

  ConnectionQueue& queue() { return queue_; }

 private:
  McpServeState& state_;
  ConnectionQueue queue_;
  std::vector<std::thread> workers_;
};

Result<std::vector<SocketAddress>> serve_resolve(std::string_view bind) {
  auto addresses = resolve_socket_addresses(bind);
  if (!addresses.ok()) return std::move(addresses).error().context("cannot resolve --bind address");
  return addresses;
}

// Loopback as the server reads its addresses: an IPv4-mapped address by the
// IPv4 address it carries.
bool serve_address_loopback(const SocketAddress& address) {
  const IpRange ip = http_peer_address(address);
  return ip_is_loopback(ip.v6, ip.address);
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
      if (!serve_address_loopback(address)) return AppError(std::string(kNonLoopback));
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
    auto listening = tcp_server_listen(address, kListenBacklog);
    if (listening.ok()) {
      listener = std::move(listening).value();
      break;
    }
    last_error = std::move(listening).error();
  }
  if (!listener) return std::move(last_error).context("cannot bind --bind address");
  QH_TRY_ASSIGN(local, socket_local_address(listener.get()));
  const bool loopback_only = serve_address_loopback(local);
  if (!serve.allow_lan && !loopback_only) return AppError(std::string(kNonLoopback));
  // SIGTERM, SIGINT and SIGHUP stop the server: caught before the start-up
  // line, so that whoever waits for it can already stop it.
  QH_TRY_ASSIGN(signals, platform::TerminationSignals::catch_signals());

  (void)write_all(STDERR_FILENO, fmt::format("quillhart mcp serve on http://{}/mcp (loopback_only={}, workers={})\n",
                                             local.to_string(), loopback_only ? "true" : "false", state->workers));

  // Declared after the state, so the workers are joined before it goes.
  WorkerPool pool(*state, state->queue_length);
  QH_TRY_STATUS(pool.start(state->workers));
  AcceptLoopOptions options;
  options.stop_fd = signals->wake_fd();
  options.failure_pause = kAcceptFailurePause;
  // What the kernel already completed when a stop arrives is still taken:
  // its clients saw themselves connected. The backlog holds at most one
  // more than the listen backlog.
  options.serve_pending_on_stop = kListenBacklog + 1;
  AcceptLoopHooks hooks;
  hooks.accept_failed = [](const AppError& error) {
    (void)write_all(STDERR_FILENO, "quillhart mcp http: accept failed: " + error.to_string() + "\n");
  };
  hooks.serve = [&](AcceptedConnection accepted) -> Status {
    const auto start = std::chrono::steady_clock::now();
    // A TCP listener always names the peer.
    if (!accepted.peer) return ok_status();
    QueuedConnection connection{std::move(accepted.socket), *accepted.peer};
    if (!pool.queue().offer(connection)) answer_server_busy(*state, connection.socket.get(), connection.peer, start);
    return ok_status();
  };
  // Until a termination signal arrives. Then the connections already pending
  // are taken, the listener closes, and the workers are joined as the pool
  // goes, once they have served every connection in the queue.
  Status ended = local_server_accept_loop(listener.get(), options, hooks);
  listener.reset();
  return ended;
}

}  // namespace qh
