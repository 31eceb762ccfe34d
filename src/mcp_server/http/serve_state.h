#pragma once
// What every worker of `mcp serve` reads: the settings fixed at start-up, the
// dispatch settings of each message, the authentication context (store
// behind its mutex) and the rate limiter (behind its own). Built once and
// shared until the server stops.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "mcp_server/authz/ip_range.h"
#include "mcp_server/http/bearer_auth.h"
#include "mcp_server/http/rate_limiter.h"
#include "mcp_server/rpc/session.h"

namespace qh {

// How long a connection may take. The server always runs with the defaults;
// tests shorten them.
struct HttpDeadlines {
  std::chrono::milliseconds head{10000};  // from taking the connection off the queue
  std::chrono::milliseconds body{30000};  // from the start of the body read
  std::chrono::milliseconds send{10000};  // a write without progress
  std::chrono::milliseconds drain{300};   // discarding what follows the answer
};

struct McpServeState {
  McpServeState(std::array<uint32_t, 5> rates, HttpDeadlines deadlines = {})
      : deadlines(deadlines), limiter(rates) {}

  const HttpDeadlines deadlines;
  std::vector<IpRange> trusted_proxies;
  std::vector<std::string> cors_origins;
  uint64_t max_body_bytes = 1048576;
  uint64_t workers = 16;
  uint64_t queue_length = 64;
  DispatchSettings dispatch;
  AuthContext auth;
  RateLimiter limiter;
};

}  // namespace qh
