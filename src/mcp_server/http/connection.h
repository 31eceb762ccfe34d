#pragma once
// One connection of `mcp serve`, start to end: the head read within its
// deadline and parsed, the per-address limit, the origin, the route, and for
// `POST /mcp` the caller, the body and the JSON-RPC answer; one response,
// a lingering close and one access line. No keep-alive: one request per
// connection.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/socket_address.h"
#include "core/unique_fd.h"
#include "mcp_server/http/response.h"
#include "mcp_server/http/serve_state.h"

namespace qh {

// One receive of at most `want` bytes that gives up at `deadline`.
struct SocketRead {
  enum class Kind { Bytes, TimedOut, Failed };
  Kind kind = Kind::Bytes;
  size_t size = 0;  // Bytes: 0 at the end of the stream
};
SocketRead read_with_deadline(int fd, char* buf, size_t want, std::chrono::steady_clock::time_point deadline);

// The name of a "tools/call" message (its first 64 characters), or nothing.
std::optional<std::string> tool_call_name(const nlohmann::json& message);
// Whether the catalogue has a tool of that name that changes state.
bool tool_is_mutating(std::string_view name);
// Takes one of the caller's state-changing tool calls; the 429 with
// Retry-After when none is left.
std::optional<McpHttpResponse> check_tool_write_limit(McpServeState& state, std::string_view actor);

// Writes the answer (send limit set, no SIGPIPE); the first write error.
Status write_http_response(int fd, const McpHttpResponse& response, std::string_view request_id,
                           const std::optional<std::string>& allowed_origin,
                           std::chrono::milliseconds send_limit = std::chrono::seconds(10));
// Shuts the sending side and discards what the peer still sends, for at most
// `drain` or 256 KiB.
void linger_close(int fd, std::chrono::milliseconds drain = std::chrono::milliseconds(300));

// Serves the one request of `socket` and closes it. `start` is when the
// connection was taken off the queue.
void serve_http_connection(McpServeState& state, UniqueFd socket, const SocketAddress& peer,
                           std::chrono::steady_clock::time_point start);

// Answers 503 "server busy" (Retry-After: 1) without reading the request, for
// the accept thread while the queue is full: the answer within the send
// deadline, the sending side shut, and its access line. `start` is when the
// connection was accepted.
void answer_server_busy(const McpServeState& state, int fd, const SocketAddress& peer,
                        std::chrono::steady_clock::time_point start);

}  // namespace qh
