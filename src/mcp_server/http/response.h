#pragma once
// The answers of `mcp serve`'s HTTP transport: their bytes (a fixed status
// line and header block with the security headers, the CORS headers of an
// allowed origin, the answer's own headers and a compact JSON body) and the
// cross-origin rules that decide which browser origins are answered.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh {

struct McpHttpResponse {
  uint16_t status = 200;
  // Compact JSON text with keys in ascending order; not sent for 204.
  std::string body = "{}";
  // Written after the fixed headers, in the order they were added.
  std::vector<std::pair<std::string, std::string>> extra_headers;
};

// The reason phrase of a status line; "Error" for a status not in the table.
std::string_view http_reason_phrase(uint16_t status);

// {"error": message} with that status and no extra headers.
McpHttpResponse http_error_response(uint16_t status, std::string_view message);
// 413 with {"error":"request body too large","max_bytes":N}.
McpHttpResponse http_body_too_large_response(uint64_t max_bytes);
// 400 with the JSON-RPC parse error of a body that is not JSON.
McpHttpResponse http_invalid_json_response();

void response_add_header(McpHttpResponse& response, std::string name, std::string value);
// Appends `Retry-After` with the wait in whole seconds, rounded up, at least 1.
McpHttpResponse& with_retry_after(McpHttpResponse& response, std::chrono::nanoseconds wait);

// "req-" and 16 lower-case hexadecimal digits of a fresh random UUID.
std::string new_request_id();

// The whole answer as sent: head then body. `allowed_origin` adds
// `Access-Control-Allow-Origin` and `Vary: Origin` after the fixed headers.
std::string http_response_bytes(const McpHttpResponse& response, std::string_view request_id,
                                const std::optional<std::string>& allowed_origin);

// What the `Origin` header (the first one, if any) makes of a request.
struct OriginCheck {
  bool refused = false;                       // answer 403 "origin not allowed"
  std::optional<std::string> allowed_origin;  // echoed on every answer
};
// `origin` is the first `Origin` header's value, or none. It must equal one
// of `cors_origins` byte for byte; no normalisation, no wildcard.
OriginCheck check_origin(const std::optional<std::string_view>& origin, const std::vector<std::string>& cors_origins);

// 204 to `OPTIONS /mcp` from an allowed origin, with the preflight headers.
McpHttpResponse cors_preflight_response();

}  // namespace qh
