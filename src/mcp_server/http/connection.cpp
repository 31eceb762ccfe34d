/*
 * Serves one HTTP request per connection. The head is read within the head deadline, measured from
 * `start`, then parsed. The client address, per-address limit and origin check come before
 * routing. `POST /mcp` then checks the head, authenticates with failure limits, applies the actor
 * and tenant limits and only then reads the body. The message is dispatched in a fresh RPC
 * session, and tool calls are audited. Each answered request gets one response, a lingering close
 * and one access line on standard error. A peer that sends nothing gets none of these.
 */
#include "mcp_server/http/connection.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/fd_io.h"
#include "core/text.h"
#include "core/unix_socket.h"
#include "json/strict_reader.h"
#include "mcp_server/http/access_line.h"
#include "mcp_server/http/client_address.h"
#include "mcp_server/http/request_head.h"
#include "mcp_server/rpc/dispatch.h"
#include "mcp_server/rpc/tools_call.h"
#include "mcp_server/tools/catalogue.h"

namespace qh {

using Json = nlohmann::json;

namespace {

using SteadyClock = std::chrono::steady_clock;

// What one request came to, for its access line.
struct ConnectionOutcome {
  // The response, its request id and the echoed origin are kept together, so the writer and the
  // access line use the same values.
  McpHttpResponse response;
  std::string request_id;
  std::optional<std::string> allowed_origin;
  HttpAccessEntry entry;
};

constexpr size_t kHeadReadSize = 2048;
constexpr size_t kBodyReadSize = 8192;
// 256 KiB, the most `linger_close` will discard before giving up.
constexpr size_t kDrainLimitBytes = 262144;
constexpr size_t kToolNameChars = 64;
// Caps how much of a `job_id` or `repo` argument reaches the audit target.
constexpr size_t kAuditTargetChars = 128;

void set_receive_micros(int fd, std::chrono::microseconds wait, bool& failed) {
  timeval tv{};
  // Splits microseconds into the `timeval` fields, for example 1500000 µs becomes 1 s and 500000
  // µs.
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
  failed = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0;
}

McpHttpResponse connection_limited(std::string_view message, std::chrono::nanoseconds wait) {
  // A 429 whose Retry-After carries the limiter's wait, used by every limit in this file.
  McpHttpResponse response = http_error_response(429, message);
  with_retry_after(response, wait);
  return response;
}

// Reads the rest of a body of `length` bytes, `already` of which came with
// the head, and parses it as one message.
std::variant<Json, McpHttpResponse> read_request_body(int fd, std::string already, uint64_t length,
                                                      const McpServeState& state) {
  // One deadline for the whole body rather than for each read, so a slow trickle cannot stretch
  // it.
  const auto deadline = SteadyClock::now() + state.deadlines.body;
  // The head read already carried more bytes than Content-Length declared.
  if (already.size() > length) return http_error_response(400, "body does not match Content-Length");
  std::string body = std::move(already);
  body.reserve(static_cast<size_t>(length));
  char buf[kBodyReadSize];
  while (body.size() < length) {
    const size_t want = std::min<uint64_t>(kBodyReadSize, length - body.size());
    const SocketRead got = read_with_deadline(fd, buf, want, deadline);
    if (got.kind == SocketRead::Kind::TimedOut) return http_error_response(408, "request timeout");
    // A zero-byte read means the peer closed before sending the declared length.
    if (got.kind == SocketRead::Kind::Failed || got.size == 0) {
      return http_error_response(400, "body does not match Content-Length");
    }
    body.append(buf, got.size);
  }
  // The project's strict reader: a key given twice or an integer beyond 64
  // bits is not a message either.
  auto parsed = json_parse_strict(body);
  if (!parsed.ok()) return http_invalid_json_response();
  // A JSON array is valid JSON but a batch, which this server refuses with its own message.
  if (parsed->is_array()) return http_error_response(400, "batches are not supported; send one message");
  return std::move(*parsed);
}

// Returns the tool name, followed by the first string argument among `job_id` and then `repo`, cut
// to 128 characters. For example, "get_job abc" when `job_id` is "abc". Without such an argument,
// the target is just the tool name.
std::optional<std::string> audit_target(const std::string& tool, const Json& message) {
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return tool;
  const auto args = params->find("arguments");
  if (args == params->end() || !args->is_object()) return tool;
  for (const char* field : {"job_id", "repo"}) {
    const auto value = args->find(field);
    if (value != args->end() && value->is_string()) {
      return tool + " " + str_take_chars(value->get_ref<const std::string&>(), kAuditTargetChars);
    }
  }
  return tool;
}

// No answer means the message was a notification. An `error` member is a protocol error. A result
// with `isError` true reports "not_found" or "denied" when its structured error code is one of
// those, and "error" otherwise. Everything else counts as "ok".
std::string audit_outcome(const std::optional<Json>& answer) {
  if (!answer) return "notification";
  if (answer->is_object() && answer->contains("error")) return "protocol_error";
  const auto result = answer->find("result");
  if (result == answer->end() || !result->is_object()) return "ok";
  const auto is_error = result->find("isError");
  if (is_error == result->end() || !is_error->is_boolean() || !is_error->get<bool>()) return "ok";
  const auto structured = result->find("structuredContent");
  if (structured != result->end() && structured->is_object()) {
    const auto error = structured->find("error");
    if (error != structured->end() && error->is_object()) {
      const auto code = error->find("code");
      if (code != error->end() && code->is_string()) {
        const auto& text = code->get_ref<const std::string&>();
        if (text == "not_found" || text == "denied") return text;
      }
    }
  }
  return "error";
}

McpHttpResponse handle_mcp_message(McpServeState& state, const McpPrincipal& principal, const Json& message,
                                   const std::optional<std::string>& tool, std::string_view request_id) {
  const std::string actor = mcp_principal_actor_name(principal);
  // The settings are copied so each request's session gets its own client label, for example
  // "http:alice@acme".
  DispatchSettings settings = state.dispatch;
  settings.client = fmt::format("http:{}@{}", actor, principal.tenant);
  // A new session per request: no RPC state carries over between connections.
  RpcSession session = rpc_session_new(std::move(settings));
  session.principal = principal;
  std::optional<std::string> text;
  if (!tool) {
    text = dispatch_rpc_method_text(session, message);
  } else {
    // A tool call is audited with its outcome, which its answer tells.
    const std::optional<Json> answer = dispatch_rpc_method(session, message);
    AuditEntry entry;
    entry.actor = actor;
    entry.event = *tool == "get_evidence" ? "evidence_read" : "tool_call";
    entry.outcome = audit_outcome(answer);
    entry.tenant_id = principal.tenant;
    if (principal.credential.kind == McpCredential::Kind::ApiKey) entry.key_id = principal.credential.public_id;
    entry.target = audit_target(*tool, message);
    entry.request_id = std::string(request_id);
    auth_audit_write(state.auth, entry);
    if (answer) text = mcp_json_text(*answer);
  }
  McpHttpResponse response;
  // No text means a notification, answered 202 with a fixed body.
  if (!text) {
    response.status = 202;
    response.body = R"({"ok":true})";
  } else {
    response.body = std::move(*text);
  }
  return response;
}

McpHttpResponse readiness_probe(AuthContext& auth) {
  // The schema read shares the store connection with audit writes, so it takes the same mutex.
  std::lock_guard<std::mutex> lock(auth.store_mutex);
  auto version = auth_store_schema_version(auth.store);
  McpHttpResponse response;
  if (version.ok()) {
    response.body = R"({"status":"ready"})";
  } else {
    response.status = 503;
    response.body = R"({"status":"not_ready"})";
  }
  return response;
}

// The `POST /mcp` checks after routing, in their order.
McpHttpResponse serve_mcp_post(McpServeState& state, int fd, const HttpRequestHead& head, std::string& rest,
                               const std::string& client_key, const std::string& request_id,
                               HttpAccessEntry& entry) {
  // The head is checked before any limiter or store work, so a malformed request costs neither.
  auto length = check_post_head(head, state.max_body_bytes);
  if (auto* refused = std::get_if<McpHttpResponse>(&length)) return std::move(*refused);
  auto& limiter = state.limiter;
  // Passing false checks the failure bucket without charging it. Only an actual refusal below
  // charges one.
  if (auto wait = limiter.check(RateLimitKind::ClientAuthFailures, client_key, false, SteadyClock::now())) {
    return connection_limited("too many failed authentications", *wait);
  }
  // Several Authorization headers are refused before verifying, because `bearer_token` reads only
  // one of them.
  if (header_count(head, "authorization") > 1) return http_error_response(400, "send one Authorization header");
  auto verified = verify_bearer_credential(state.auth, bearer_token(head), request_id, clock_now_ms());
  if (auto* refusal = std::get_if<AuthRefusal>(&verified)) {
    (void)limiter.check(RateLimitKind::ClientAuthFailures, client_key, true, SteadyClock::now());
    AuditEntry audit;
    audit.actor = "anonymous";
    audit.event = "auth_failure";
    audit.outcome = std::string(auth_failure_text(refusal->reason));
    audit.key_id = refusal->public_id;
    audit.request_id = request_id;
    auth_audit_write(state.auth, audit);
    McpHttpResponse response = http_error_response(401, "unauthorized");
    // Every refusal reason gets the same 401. The reason goes only to the audit row.
    response_add_header(response, "WWW-Authenticate", "Bearer realm=\"quillhart\"");
    return response;
  }
  const McpPrincipal& principal = std::get<McpPrincipal>(verified);
  const std::string actor = mcp_principal_actor_name(principal);
  // Tenant and actor are set before the limits, so a 429 access line still names the caller.
  entry.tenant = principal.tenant;
  entry.actor = actor;
  // The actor and tenant limits run before the body is read, so a limited caller's upload is never
  // received.
  if (auto wait = limiter.check(RateLimitKind::Actor, actor, true, SteadyClock::now())) {
    return connection_limited("rate limited", *wait);
  }
  if (auto wait = limiter.check(RateLimitKind::Tenant, principal.tenant, true, SteadyClock::now())) {
    return connection_limited("rate limited", *wait);
  }
  // `length` passed `check_post_head`, so it holds the byte count here. The bytes read after the
  // head go to the body as its start.
  auto body = read_request_body(fd, std::move(rest), std::get<uint64_t>(length), state);
  if (auto* refused = std::get_if<McpHttpResponse>(&body)) return std::move(*refused);
  const Json& message = std::get<Json>(body);
  const auto tool = tool_call_name(message);
  if (tool) entry.tool = *tool;
  // Unknown tool names are not mutating, since `tool_is_mutating` needs a catalogue entry, so they
  // skip the write limit.
  if (tool && tool_is_mutating(*tool)) {
    if (auto refused = check_tool_write_limit(state, actor)) return std::move(*refused);
  }
  return handle_mcp_message(state, principal, message, tool, request_id);
}

// Everything after the head was read: limits, origin, route.
void serve_parsed(McpServeState& state, int fd, const HttpRequestHead& head, std::string rest,
                  const SocketAddress& peer, ConnectionOutcome& out) {
  out.request_id = request_id_for(head);
  out.entry.method = head.method;
  out.entry.path = head.target;
  // The peer is resolved through trusted proxies to the client, whose key selects the per-address
  // buckets.
  const IpRange client = http_client_address(http_peer_address(peer), head, state.trusted_proxies);
  out.entry.client = ip_address_text(client);
  const std::string client_key = rate_limit_client_key(client);
  // An allowed origin is echoed on every answer, the 429 of the limit
  // checked first among them; a refused one is answered after that limit.
  const OriginCheck origin = check_origin(first_header(head, "origin"), state.cors_origins);
  out.allowed_origin = origin.allowed_origin;
  // This limit is checked first, so an excess request is refused before its origin or route is
  // looked at.
  if (auto wait = state.limiter.check(RateLimitKind::ClientRequests, client_key, true, SteadyClock::now())) {
    out.response = connection_limited("rate limited", *wait);
    return;
  }
  if (origin.refused) {
    out.response = http_error_response(403, "origin not allowed");
    return;
  }
  const std::string& method = head.method;
  const std::string& target = head.target;
  if (target == "/mcp") {
    if (method == "POST") {
      out.response = serve_mcp_post(state, fd, head, rest, client_key, out.request_id, out.entry);
    } else if (method == "OPTIONS" && first_header(head, "origin")) {
      out.response = cors_preflight_response();
    } else {
      out.response = http_error_response(405, "use POST /mcp");
      response_add_header(out.response, "Allow", "POST, OPTIONS");
    }
  } else if (method == "GET" && target == "/healthz") {
    out.response.body = R"({"status":"ok"})";
  } else if (method == "GET" && target == "/version") {
    out.response.body = R"({"name":"quillhart","version":"0.8.0"})";
  } else if (method == "GET" && target == "/readyz") {
    out.response = readiness_probe(state.auth);
  } else {
    out.response = http_error_response(404, "not found");
  }
}

// Reads the head; nothing when the peer left without sending a byte (no
// answer, no access line).
std::optional<ConnectionOutcome> serve_request(McpServeState& state, int fd, const SocketAddress& peer,
                                               SteadyClock::time_point start) {
  ConnectionOutcome out;
  // The peer is set up front, so answers sent before the head is parsed still log an address.
  out.entry.client = ip_address_text(http_peer_address(peer));
  const auto head_stage = [&](McpHttpResponse response) {
    out.response = std::move(response);
    // A fresh id, since no parsed head exists for `request_id_for` to read.
    out.request_id = new_request_id();
    return std::move(out);
  };
  // The head deadline counts from `start`, so time spent in the queue is part of it.
  const auto deadline = start + state.deadlines.head;
  std::string buffered;
  buffered.reserve(1024);
  char buf[kHeadReadSize];
  // Records how far earlier scans got, so each `scan_request_head` call learns where the previous
  // one stopped.
  size_t searched = 0;
  HeadScan scan;
  for (;;) {
    const SocketRead got = read_with_deadline(fd, buf, sizeof buf, deadline);
    if (got.kind == SocketRead::Kind::TimedOut) return head_stage(http_error_response(408, "request timeout"));
    if (got.kind == SocketRead::Kind::Failed) return head_stage(http_error_response(400, "socket error"));
    if (got.size == 0) {
      // A peer that left without sending a byte gets no answer and no access line.
      if (buffered.empty()) return std::nullopt;
      return head_stage(http_error_response(400, "connection closed mid-request"));
    }
    buffered.append(buf, got.size);
    scan = scan_request_head(buffered, searched);
    if (scan.state == HeadScan::State::Complete) break;
    if (scan.state == HeadScan::State::TooLarge) {
      return head_stage(http_error_response(431, "request headers too large"));
    }
    searched = buffered.size();
  }
  auto parsed = parse_request_head(std::string_view(buffered).substr(0, scan.head_size));
  if (auto* refused = std::get_if<McpHttpResponse>(&parsed)) return head_stage(std::move(*refused));
  // Everything past the head's end is handed on as the start of the body.
  serve_parsed(state, fd, std::get<HttpRequestHead>(parsed), buffered.substr(scan.body_start), peer, out);
  return out;
}

// Completes an answered request's entry (its id, its status, the time since
// `start`) and writes its access line.
void write_access_line(HttpAccessEntry& entry, std::string request_id, uint16_t status,
                       SteadyClock::time_point start) {
  entry.request_id = std::move(request_id);
  entry.status = status;
  const auto elapsed = SteadyClock::now() - start;
  // A negative elapsed time is logged as 0 ms.
  entry.ms = elapsed.count() < 0
                 ? 0
                 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  (void)write_all(STDERR_FILENO, http_access_line(entry));
}

}  // namespace

SocketRead read_with_deadline(int fd, char* buf, size_t want, SteadyClock::time_point deadline) {
  // The time left is recomputed at every call, so repeated reads share one deadline.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return {SocketRead::Kind::TimedOut, 0};
  bool failed = false;
  // At least 1 µs, because an SO_RCVTIMEO of zero means no timeout at all.
  set_receive_micros(fd, std::max(left, std::chrono::microseconds(1)), failed);
  if (failed) return {SocketRead::Kind::Failed, 0};
  for (;;) {
    const ssize_t n = ::recv(fd, buf, want, 0);
    if (n >= 0) return {SocketRead::Kind::Bytes, static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    // A receive timeout from SO_RCVTIMEO surfaces as EAGAIN or EWOULDBLOCK and is reported as
    // TimedOut.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {SocketRead::Kind::TimedOut, 0};
    return {SocketRead::Kind::Failed, 0};
  }
}

std::optional<std::string> tool_call_name(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string() || method->get_ref<const std::string&>() != "tools/call") {
    return std::nullopt;
  }
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return std::nullopt;
  const auto name = params->find("name");
  if (name == params->end() || !name->is_string()) return std::nullopt;
  // The name is cut to 64 characters before it reaches the access line, the audit target and the
  // catalogue lookup.
  return str_take_chars(name->get_ref<const std::string&>(), kToolNameChars);
}

std::optional<McpHttpResponse> check_tool_write_limit(McpServeState& state, std::string_view actor) {
  const auto wait = state.limiter.check(RateLimitKind::ActorToolWrites, actor, true, SteadyClock::now());
  if (!wait) return std::nullopt;
  return connection_limited("rate limited", *wait);
}

bool tool_is_mutating(std::string_view name) {
  const McpToolDef* tool = mcp_find_tool(name);
  // A name missing from the catalogue counts as not mutating.
  return tool != nullptr && !tool->read_only;
}

Status write_http_response(int fd, const McpHttpResponse& response, std::string_view request_id,
                           const std::optional<std::string>& allowed_origin, std::chrono::milliseconds send_limit) {
  (void)socket_set_send_limit(fd, send_limit);
  return socket_send_all(fd, http_response_bytes(response, request_id, allowed_origin));
}

void linger_close(int fd, std::chrono::milliseconds drain) {
  (void)::shutdown(fd, SHUT_WR);
  bool failed = false;
  // Each drain read waits at most 100 ms, so a silent peer ends the drain quickly.
  set_receive_micros(fd, std::chrono::milliseconds(100), failed);
  const auto until = SteadyClock::now() + drain;
  size_t discarded = 0;
  char buf[kBodyReadSize];
  // A read that waits out its 100 ms ends the drain as any error does.
  while (discarded < kDrainLimitBytes && SteadyClock::now() < until) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte read is the peer's end of stream; a negative one is a timeout or error.
    if (n <= 0) return;
    discarded += static_cast<size_t>(n);
  }
}

void serve_http_connection(McpServeState& state, UniqueFd socket, const SocketAddress& peer,
                           SteadyClock::time_point start) {
  // No outcome means the peer sent nothing, so nothing is written or logged.
  auto outcome = serve_request(state, socket.get(), peer, start);
  if (!outcome) return;
  (void)write_http_response(socket.get(), outcome->response, outcome->request_id, outcome->allowed_origin,
                            state.deadlines.send);
  linger_close(socket.get(), state.deadlines.drain);
  // Logged after the drain, so the recorded milliseconds include the lingering close.
  write_access_line(outcome->entry, std::move(outcome->request_id), outcome->response.status, start);
}

// The request is never read and there is no drain. The caller still owns `fd` and closes it.
void answer_server_busy(const McpServeState& state, int fd, const SocketAddress& peer, SteadyClock::time_point start) {
  McpHttpResponse response = http_error_response(503, "server busy");
  with_retry_after(response, std::chrono::seconds(1));
  std::string request_id = new_request_id();
  (void)write_http_response(fd, response, request_id, std::nullopt, state.deadlines.send);
  (void)::shutdown(fd, SHUT_WR);
  HttpAccessEntry entry;
  entry.client = ip_address_text(http_peer_address(peer));
  write_access_line(entry, std::move(request_id), response.status, start);
}

}  // namespace qh
