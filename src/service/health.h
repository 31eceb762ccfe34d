#pragma once
// Whether the served MCP server answers: one loopback `GET /healthz`, and
// the wait after a start until it does.

#include <cstdint>

#include "base/result.h"
#include "core/socket_address.h"

namespace qh {

struct ServiceContext;

// True when the server at `address` answers `GET /healthz` with
// "HTTP/1.1 200" and a body holding "ok" in double quotes, within `seconds`
// for the connection and for each read and write. Never fails.
bool health_probe(const SocketAddress& address, uint32_t seconds);

// Probes once a second (250 ms apart) until the server answers or the
// context's health wait runs out; then fails with the newest 20 log lines
// and the common causes.
Result<SocketAddress> wait_for_health(ServiceContext& ctx, const SocketAddress& address);

}  // namespace qh
