/*
 * Works in two stages: scan_request_head finds the blank line among the bytes received so far,
 * then parse_request_head turns the head before it into a request line and lower-cased headers, or
 * into a ready 400 or 431 answer. The lookup helpers read that parsed head, and request_id_for and
 * check_post_head use them to pick the request id and to vet a POST's body headers in a fixed
 * order.
 */
#include "mcp_server/http/request_head.h"

#include <algorithm>

#include "core/text.h"

namespace qh {

namespace {

constexpr std::string_view kHeadTerminator = "\r\n\r\n";

bool is_header_name_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // These are the token characters of an HTTP field name; a space before the colon is not one, so
  // "Host :" is refused.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_request_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Fields between single spaces; consecutive or trailing spaces make empty
// fields.
bool request_line_fields_ok(const std::vector<std::string_view>& fields) {
  if (fields.size() != 3) return false;
  const auto method = fields[0];
  const auto target = fields[1];
  const auto version = fields[2];
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  if (method.empty()) return false;
  for (char c : method) {
    // Only upper-case ASCII letters are allowed, so "get" is refused.
    if (c < 'A' || c > 'Z') return false;
  }
  // Only a target starting with "/" passes, so "*" and absolute URLs are refused.
  return !target.empty() && target.front() == '/';
}

}  // namespace

HeadScan scan_request_head(std::string_view buffered, size_t searched) {
  HeadScan scan;
  if (buffered.size() >= kHeadTerminator.size()) {
    // A terminator that straddles the searched part starts at most three
    // bytes before its end.
    const size_t from = searched > kHeadTerminator.size() - 1 ? searched - (kHeadTerminator.size() - 1) : 0;
    const size_t at = buffered.find(kHeadTerminator, from);
    if (at != std::string_view::npos) {
      // A terminator starting exactly at kHttpMaxHeadBytes still completes, and the head then
      // fills the limit.
      if (at > kHttpMaxHeadBytes) {
        scan.state = HeadScan::State::TooLarge;
        return scan;
      }
      scan.state = HeadScan::State::Complete;
      scan.head_size = at;
      scan.body_start = at + kHeadTerminator.size();
      return scan;
    }
  }
  // Too large only once no terminator can still end a head of at most
  // kHttpMaxHeadBytes: the last bytes may be the start of one that begins at
  // the limit or before it, its rest still to come.
  if (buffered.size() > kHttpMaxHeadBytes) {
    // Only the last three bytes can begin an unfinished terminator; with 16386 bytes the
    // candidates are 16383 and 16384, and past the limit plus three bytes the loop checks nothing.
    const size_t first = buffered.size() - std::min(buffered.size(), kHeadTerminator.size() - 1);
    bool may_end = false;
    for (size_t at = first; at <= kHttpMaxHeadBytes && !may_end; ++at) {
      may_end = kHeadTerminator.starts_with(buffered.substr(at));
    }
    if (!may_end) scan.state = HeadScan::State::TooLarge;
  }
  return scan;
}

std::variant<HttpRequestHead, McpHttpResponse> parse_request_head(std::string_view head) {
  if (!is_valid_utf8(head)) return http_error_response(400, "head is not UTF-8");
  HttpRequestHead parsed;
  size_t start = 0;
  bool first = true;
  // A trailing CR LF would yield one more, empty line, which is refused below for lacking a colon;
  // heads from scan_request_head end without one.
  while (start <= head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    start = end + 2;
    if (first) {
      first = false;
      const auto fields = split_every(line, ' ');
      if (!request_line_fields_ok(fields)) return http_error_response(400, "bad request line");
      parsed.method = fields[0];
      parsed.target = fields[1];
      parsed.version = fields[2];
      continue;
    }
    // Obsolete line folding starts a continuation line with a space or tab.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      return http_error_response(400, "folded header lines are not accepted");
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return http_error_response(400, "header without a colon");
    const std::string_view name = line.substr(0, colon);
    if (name.empty()) return http_error_response(400, "bad header name");
    for (char c : name) {
      if (!is_header_name_char(c)) return http_error_response(400, "bad header name");
    }
    // Checked before the push, so the 65th header line gets 431.
    if (parsed.headers.size() == kHttpMaxHeaderLines) return http_error_response(431, "request headers too large");
    parsed.headers.push_back(HttpHeader{ascii_lower(name), std::string(trim_ascii_space(line.substr(colon + 1)))});
  }
  return parsed;
}

std::optional<std::string_view> first_header(const HttpRequestHead& head, std::string_view name) {
  for (const auto& h : head.headers) {
    if (h.name == name) return std::string_view(h.value);
  }
  return std::nullopt;
}

size_t header_count(const HttpRequestHead& head, std::string_view name) {
  size_t n = 0;
  for (const auto& h : head.headers) n += h.name == name ? 1 : 0;
  return n;
}

std::string request_id_for(const HttpRequestHead& head) {
  if (const auto given = first_header(head, "x-request-id")) {
    // Only the first X-Request-Id counts; an unusable one falls back to a fresh id even if a later
    // one would pass.
    bool usable = !given->empty() && given->size() <= 64;
    for (char c : *given) usable = usable && is_request_id_char(c);
    if (usable) return std::string(*given);
  }
  return new_request_id();
}

std::variant<uint64_t, McpHttpResponse> check_post_head(const HttpRequestHead& head, uint64_t max_body_bytes) {
  if (header_count(head, "transfer-encoding") > 0) {
    return http_error_response(400, "Transfer-Encoding is not supported; send Content-Length");
  }
  const auto length_text = first_header(head, "content-length");
  if (!length_text) return http_error_response(411, "Content-Length required");
  for (const auto& h : head.headers) {
    // Copies are compared as text, so "5" and "05" conflict even though they are equal in value.
    if (h.name == "content-length" && h.value != *length_text) {
      return http_error_response(400, "conflicting Content-Length headers");
    }
  }
  const auto length = parse_u64_decimal(*length_text);
  if (!length) return http_error_response(400, "bad Content-Length");
  // Zero is refused before the size limit, and 413 is checked before 415, so an oversized body
  // with a wrong type gets 413.
  if (*length == 0) return http_error_response(400, "empty body");
  if (*length > max_body_bytes) return http_body_too_large_response(max_body_bytes);
  const auto type = first_header(head, "content-type");
  // This is a case-insensitive prefix match, so parameters such as "; charset=utf-8" pass.
  if (!type || !ascii_lower(*type).starts_with("application/json")) {
    return http_error_response(415, "Content-Type must be application/json");
  }
  return *length;
}

}  // namespace qh
