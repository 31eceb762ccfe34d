/*
 * Builds the server's answers as McpHttpResponse values and then serialises them. The error
 * builders write small JSON bodies through JsonWriter, and with_retry_after and
 * response_add_header append headers. http_response_bytes writes the status line, the fixed
 * headers, the CORS headers from check_origin's result and the added headers, then the body.
 * cors_preflight_response answers a browser's OPTIONS request.
 */
#include "mcp_server/http/response.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/random.h"
#include "json/writer.h"

namespace qh {

// Statuses outside this table still give a valid line, such as "HTTP/1.1 418 Error".
std::string_view http_reason_phrase(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

namespace {

// Writer faults cannot happen for these fixed shapes; a text that failed
// anyway is sent as an empty object rather than half a document.
std::string http_response_json_text(JsonWriter&& writer) {
  auto text = std::move(writer).finish();
  return text.ok() ? std::move(text).value() : std::string("{}");
}

}  // namespace

McpHttpResponse http_error_response(uint16_t status, std::string_view message) {
  JsonWriter w;
  // Each error body has one member, such as {"error":"empty body"}.
  w.begin_sorted_object().member("error", message).end_object();
  return McpHttpResponse{status, http_response_json_text(std::move(w)), {}};
}

McpHttpResponse http_body_too_large_response(uint64_t max_bytes) {
  JsonWriter w;
  w.begin_sorted_object().member("error", "request body too large").member("max_bytes", max_bytes).end_object();
  return McpHttpResponse{413, http_response_json_text(std::move(w)), {}};
}

McpHttpResponse http_invalid_json_response() {
  JsonWriter w;
  // The nested error object is closed before id and jsonrpc follow, giving
  // {"error":{"code":-32700,"message":"invalid JSON"},"id":null,"jsonrpc":"2.0"}.
  w.begin_sorted_object().key("error").begin_sorted_object();
  w.member("code", -32700).member("message", "invalid JSON").end_object();
  w.member_null("id").member("jsonrpc", "2.0").end_object();
  return McpHttpResponse{400, http_response_json_text(std::move(w)), {}};
}

void response_add_header(McpHttpResponse& response, std::string name, std::string value) {
  response.extra_headers.emplace_back(std::move(name), std::move(value));
}

McpHttpResponse& with_retry_after(McpHttpResponse& response, std::chrono::nanoseconds wait) {
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t ns = std::max<int64_t>(wait.count(), 0);
  // Rounds up by adding one for any remainder: 1.5 s becomes 2, exactly 3 s stays 3, and a zero or
  // negative wait becomes 1.
  const int64_t seconds = std::max<int64_t>(ns / kSecond + (ns % kSecond != 0 ? 1 : 0), 1);
  response_add_header(response, "Retry-After", std::to_string(seconds));
  return response;
}

std::string new_request_id() {
  std::string digits;
  // Dashes are skipped, and the loop stops at 16 digits, discarding the rest.
  for (char c : uuid_v4()) {
    if (c != '-') digits.push_back(c);
    if (digits.size() == 16) break;
  }
  return "req-" + digits;
}

std::string http_response_bytes(const McpHttpResponse& response, std::string_view request_id,
                                const std::optional<std::string>& allowed_origin) {
  // A 204 sends no body and a zero length, whatever body the response holds.
  const bool no_body = response.status == 204;
  const size_t body_size = no_body ? 0 : response.body.size();
  std::string out;
  // The 512 bytes are headroom for the fixed header block.
  out.reserve(512 + body_size);
  auto line = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  out.append(fmt::format("HTTP/1.1 {} {}\r\n", response.status, http_reason_phrase(response.status)));
  line("Content-Type", "application/json");
  line("Content-Length", std::to_string(body_size));
  line("Connection", "close");
  line("X-Request-Id", request_id);
  line("Cache-Control", "no-store");
  line("X-Content-Type-Options", "nosniff");
  line("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  line("Referrer-Policy", "no-referrer");
  line("X-Frame-Options", "DENY");
  // The CORS headers follow the fixed ones and come before the response's own, keeping the order
  // that extra_headers promises.
  if (allowed_origin) {
    line("Access-Control-Allow-Origin", *allowed_origin);
    line("Vary", "Origin");
  }
  for (const auto& [name, value] : response.extra_headers) line(name, value);
  out.append("\r\n");
  if (!no_body) out.append(response.body);
  return out;
}

OriginCheck check_origin(const std::optional<std::string_view>& origin, const std::vector<std::string>& cors_origins) {
  // A request without Origin is neither refused nor given CORS headers.
  if (!origin) return {};
  for (const auto& allowed : cors_origins) {
    // The configured string is echoed, which equals the received value byte for byte.
    if (allowed == *origin) return OriginCheck{false, allowed};
  }
  return OriginCheck{true, std::nullopt};
}

McpHttpResponse cors_preflight_response() {
  McpHttpResponse r{204, "", {}};
  response_add_header(r, "Access-Control-Allow-Methods", "POST, OPTIONS");
  response_add_header(r, "Access-Control-Allow-Headers",
                      "Authorization, Content-Type, Mcp-Protocol-Version, Mcp-Session-Id, X-Request-Id");
  // Browsers may reuse this preflight for 600 seconds.
  response_add_header(r, "Access-Control-Max-Age", "600");
  return r;
}

}  // namespace qh
