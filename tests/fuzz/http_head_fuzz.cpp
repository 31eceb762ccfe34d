// libFuzzer target for the HTTP head reader of `mcp serve`: whatever bytes
// arrive, the scan finds the head's end or refuses it by size, parsing a
// head either refuses it with an answer or gives a request line and headers
// within their limits, and the checks made on a parsed head never crash.
// The input is fed in two pieces (split at its first byte's value) to
// exercise the incremental scan.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "mcp_server/http/request_head.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = std::min<size_t>(data[0], input.size());

  qh::HeadScan first = qh::scan_request_head(input.substr(0, split));
  qh::HeadScan scan = first.state == qh::HeadScan::State::Incomplete ? qh::scan_request_head(input, split) : first;
  const qh::HeadScan whole = qh::scan_request_head(input);
  require(scan.state == whole.state);
  if (scan.state != qh::HeadScan::State::Complete) return 0;
  require(scan.head_size == whole.head_size && scan.head_size <= qh::kHttpMaxHeadBytes);
  require(scan.body_start == scan.head_size + 4 && scan.body_start <= input.size());
  require(input.substr(scan.head_size, 4) == "\r\n\r\n");

  auto parsed = qh::parse_request_head(input.substr(0, scan.head_size));
  if (const auto* refused = std::get_if<qh::McpHttpResponse>(&parsed)) {
    require(refused->status == 400 || refused->status == 431);
    return 0;
  }
  const auto& head = std::get<qh::HttpRequestHead>(parsed);
  require(!head.method.empty() && head.method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
  require(!head.target.empty() && head.target.front() == '/');
  require(head.version == "HTTP/1.1" || head.version == "HTTP/1.0");
  require(head.headers.size() <= qh::kHttpMaxHeaderLines);
  for (const auto& h : head.headers) {
    require(!h.name.empty() && h.value.find("\r\n") == std::string::npos);
  }
  const std::string id = qh::request_id_for(head);
  require(!id.empty() && id.size() <= 64);
  auto post = qh::check_post_head(head, 1048576);
  if (const auto* length = std::get_if<uint64_t>(&post)) require(*length >= 1 && *length <= 1048576);
  return 0;
}
