// The bytes of `mcp serve`'s answers, the origin rules and the access line.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_server/http/access_line.h"
#include "mcp_server/http/response.h"

namespace qh::test {
namespace {

// Checks the exact bytes of `mcp serve` HTTP responses, the origin allow-list check and the
// one-line access log. The byte test builds each expected response as a status line, then the
// security headers shared by every response, then any CORS, Vary and Retry-After lines in that
// order, then a blank line and the body. Only the Content-Length value differs between responses,
// so it is filled into a template. The access-line test checks two things: client text is escaped
// before logging, and each entry produces exactly one newline-terminated line.
constexpr std::string_view kFixedHeaders =
    "Content-Type: application/json\r\n"
    "Content-Length: {LEN}\r\n"
    "Connection: close\r\n"
    "X-Request-Id: req-1\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Frame-Options: DENY\r\n";

// Fills the five-character `{LEN}` placeholder with the body length, so one template serves every
// expected response.
std::string fixed_headers(size_t length) {
  std::string h(kFixedHeaders);
  h.replace(h.find("{LEN}"), 5, std::to_string(length));
  return h;
}

TEST(HttpResponse, BytesInTheirFixedOrder) {
  // Built before the case table because `with_retry_after` changes the response in place; 1500 ms
  // becomes `Retry-After: 2` below.
  McpHttpResponse limited = http_error_response(429, "rate limited");
  with_retry_after(limited, std::chrono::milliseconds(1500));
  struct Case {
    std::string name;
    McpHttpResponse response;
    std::optional<std::string> origin;
    std::string expected;
  };
  // The 429 body is 24 bytes. The 404 body below is 21 and the 418 body is 13, matching their
  // Content-Length values.
  const std::string rate_body = R"({"error":"rate limited"})";
  const std::vector<Case> cases = {
      {"error without origin", http_error_response(404, "not found"), std::nullopt,
       "HTTP/1.1 404 Not Found\r\n" + fixed_headers(21) + "\r\n" + R"({"error":"not found"})"},
      {"429 from an allowed origin keeps CORS and Retry-After", limited, std::string("https://a.example"),
       "HTTP/1.1 429 Too Many Requests\r\n" + fixed_headers(rate_body.size()) +
           "Access-Control-Allow-Origin: https://a.example\r\nVary: Origin\r\nRetry-After: 2\r\n\r\n" + rate_body},
      {"preflight has no body", cors_preflight_response(), std::string("https://a.example"),
       "HTTP/1.1 204 No Content\r\n" + fixed_headers(0) +
           "Access-Control-Allow-Origin: https://a.example\r\nVary: Origin\r\n"
           "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
           "Access-Control-Allow-Headers: Authorization, Content-Type, Mcp-Protocol-Version, Mcp-Session-Id, "
           "X-Request-Id\r\n"
           "Access-Control-Max-Age: 600\r\n\r\n"},
      {"unknown status", http_error_response(418, "x"), std::nullopt,
       "HTTP/1.1 418 Error\r\n" + fixed_headers(13) + "\r\n" + R"({"error":"x"})"},
  };
  // The request id `req-1` passed here is what the template's X-Request-Id line expects.
  for (const auto& c : cases) {
    EXPECT_EQ(http_response_bytes(c.response, "req-1", c.origin), c.expected) << c.name;
  }
}

TEST(HttpResponse, SpecialBodies) {
  // The limit is echoed back as `max_bytes` next to the error text.
  EXPECT_EQ(http_body_too_large_response(1048576).body, R"({"error":"request body too large","max_bytes":1048576})");
  EXPECT_EQ(http_body_too_large_response(1048576).status, 413);
  // The error body for invalid JSON has JSON-RPC form: code -32700, null id, keys in sorted order.
  EXPECT_EQ(http_invalid_json_response().body,
            R"({"error":{"code":-32700,"message":"invalid JSON"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(http_invalid_json_response().status, 400);
  // Quotation marks and controls in a message are escaped, not sent raw.
  EXPECT_EQ(http_error_response(400, "a\"b\n").body, R"({"error":"a\"b\n"})");
}

// The header value is the wait in seconds rounded up, never below 1. Zero and negative waits give
// 1, and one nanosecond over a second gives 2.
TEST(HttpResponse, RetryAfterRoundsUpToWholeSeconds) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds wait;
    std::string header;
  };
  const std::vector<Case> cases = {
      {nanoseconds(0), "1"},          {nanoseconds(-5), "1"},          {nanoseconds(1), "1"},
      {std::chrono::seconds(1), "1"}, {nanoseconds(1'000'000'001), "2"}, {std::chrono::seconds(60), "60"},
  };
  for (const auto& c : cases) {
    McpHttpResponse r = http_error_response(429, "rate limited");
    with_retry_after(r, c.wait);
    // Exactly one extra header is expected, so `with_retry_after` adds no other header to a plain
    // error response.
    ASSERT_EQ(r.extra_headers.size(), 1u);
    EXPECT_EQ(r.extra_headers[0].first, "Retry-After");
    EXPECT_EQ(r.extra_headers[0].second, c.header) << c.wait.count();
  }
}

TEST(HttpResponse, OriginsMatchByteForByte) {
  const std::vector<std::string> configured = {"https://app.example", "http://localhost:3000"};
  struct Case {
    std::optional<std::string_view> origin;
    std::vector<std::string> configured;
    bool refused;
    std::optional<std::string> allowed;
  };
  // With no Origin header the request is never refused, whatever is configured. A present Origin
  // must equal a configured entry byte for byte. A trailing slash, different letter case, `*`, an
  // empty string or an empty allow-list all refuse it.
  const std::vector<Case> cases = {
      {std::nullopt, configured, false, std::nullopt},
      {std::nullopt, {}, false, std::nullopt},
      {"https://app.example", configured, false, "https://app.example"},
      {"http://localhost:3000", configured, false, "http://localhost:3000"},
      {"https://app.example/", configured, true, std::nullopt},
      {"https://APP.example", configured, true, std::nullopt},
      {"https://app.example", {}, true, std::nullopt},
      {"*", configured, true, std::nullopt},
      {"", configured, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const OriginCheck check = check_origin(c.origin, c.configured);
    EXPECT_EQ(check.refused, c.refused) << c.origin.value_or("(none)");
    // The allowed origin is set only when an Origin header was sent and matched. This value is
    // then echoed in Access-Control-Allow-Origin.
    EXPECT_EQ(check.allowed_origin, c.allowed) << c.origin.value_or("(none)");
  }
}

TEST(HttpAccessLine, ClientChosenTextsCannotBreakTheLine) {
  struct Case {
    std::string text;
    size_t max;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"/mcp", 200, "/mcp"},
      {"/a b\tc", 200, "/a?b?c"},
      {"x\ny", 64, "x?y"},
      {"\x1b[31mred", 64, "?[31mred"},
      {"caf\xc3\xa9", 64, "caf?"},
      {"\xff\xfe", 64, "??"},
      {"~!\x7f", 64, "~!?"},
      {std::string(250, 'p'), 200, std::string(200, 'p')},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "??"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_log_printable(c.text, c.max), c.shown) << c.text;

  HttpAccessEntry entry;
  entry.request_id = "req-1";
  entry.client = "::1";
  entry.method = "POST";
  entry.path = "/mcp";
  entry.status = 200;
  entry.tenant = "local";
  entry.actor = "key:abc";
  // A newline and the log prefix in a tool name would otherwise start a second, forged log line.
  // Escaping turns them into `?` so the entry stays on one line.
  entry.tool = "list_jobs\nquillhart mcp http: forged";
  entry.ms = 3;
  EXPECT_EQ(http_access_line(entry),
            "quillhart mcp http: request_id=req-1 client=::1 method=POST path=/mcp status=200 tenant=local "
            "actor=key:abc tool=list_jobs?quillhart?mcp?http:?forged ms=3\n");
  // Only the first two fields are set. Unset text fields are written as `-` and unset numbers as
  // 0, so every key is always present.
  EXPECT_EQ(http_access_line(HttpAccessEntry{"req-2", "127.0.0.1"}),
            "quillhart mcp http: request_id=req-2 client=127.0.0.1 method=- path=- status=0 tenant=- actor=- tool=- "
            "ms=0\n");
}

}  // namespace
}  // namespace qh::test
