#pragma once
// Reading one HTTP/1.1 request head of `mcp serve`: where the head ends in
// the bytes received so far, the request line and headers, the request id,
// and the checks of a `POST /mcp` head before its caller is authenticated.
// Only CR LF ends a line; every failure is the answer to send.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp_server/http/response.h"

namespace qh {

// The head may take this many bytes before its blank line.
inline constexpr size_t kHttpMaxHeadBytes = 16384;
// Header lines a head may hold; the next one is refused.
inline constexpr size_t kHttpMaxHeaderLines = 64;

struct HttpHeader {
  std::string name;   // lower-cased ASCII
  std::string value;  // trimmed
};

struct HttpRequestHead {
  std::string method;
  std::string target;   // as received, query string included
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<HttpHeader> headers;  // arrival order, repeats kept
};

// Where the head ends in `buffered`, the bytes received so far. TooLarge once no
// terminator can end a head of at most kHttpMaxHeadBytes, whatever comes
// next, so the answer does not depend on how the bytes were split.
struct HeadScan {
  enum class State { Incomplete, Complete, TooLarge };
  State state = State::Incomplete;
  size_t head_size = 0;   // Complete: bytes before CR LF CR LF
  size_t body_start = 0;  // Complete: the first byte after it
};
// `searched` is how many leading bytes an earlier call already searched
// without finding the terminator; only the bytes that could complete it from
// there are searched again.
HeadScan scan_request_head(std::string_view buffered, size_t searched = 0);

// The request line and header lines of a complete head (without its blank
// line), or the answer that refuses it.
std::variant<HttpRequestHead, McpHttpResponse> parse_request_head(std::string_view head);

// The first header of that (lower-case) name, if any.
std::optional<std::string_view> first_header(const HttpRequestHead& head, std::string_view name);
size_t header_count(const HttpRequestHead& head, std::string_view name);

// The first `X-Request-Id` when it is 1 to 64 letters, digits, "-", "." or
// "_"; otherwise a fresh id.
std::string request_id_for(const HttpRequestHead& head);

// The checks of a `POST /mcp` head that come before authentication, in their
// order: Transfer-Encoding, Content-Length (present, agreeing, a decimal, not
// zero, within `max_body_bytes`) and Content-Type. The body length, or the
// answer that refuses the request.
std::variant<uint64_t, McpHttpResponse> check_post_head(const HttpRequestHead& head, uint64_t max_body_bytes);

}  // namespace qh
