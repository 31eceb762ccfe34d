#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qh {

// `quillhart mcp serve`: the HTTP server's address, trust and limits. The
// server resolves `bind` and refuses zero sizes, disallowed addresses and
// malformed origins; nothing here is checked beyond its type.
struct ServeArgs {
  std::string bind;  // address and port as typed
  bool allow_lan = false;
  bool behind_tls_proxy = false;
  std::vector<std::string> trusted_proxies;  // one per --trusted-proxy, commas kept
  std::vector<std::string> cors_origins;     // one per --cors-origin, commas kept
  uint64_t max_body_bytes = 0;
  uint64_t workers = 0;
  uint32_t requests_per_minute = 0;
  uint32_t auth_failures_per_minute = 0;
  bool expose_desktop = false;
};

}  // namespace qh
