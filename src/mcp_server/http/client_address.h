#pragma once
// Who a request of `mcp serve` comes from, for the per-address limits and
// the access line: the peer, or, when the peer is a trusted proxy, the
// nearest address in `X-Forwarded-For` that is not one.

#include <string>
#include <vector>

#include "core/socket_address.h"
#include "mcp_server/authz/ip_range.h"

namespace qh {

struct HttpRequestHead;

// A connection's peer as one address, an IPv4-mapped IPv6 peer (::ffff:a.b.c.d)
// read as the IPv4 address it carries.
IpRange http_peer_address(const SocketAddress& peer);

// The client address from the peer's address and the request's
// `X-Forwarded-For` headers (joined with "," in arrival order and walked
// from the last entry). An entry that is not an address ends the walk at the
// peer; so does a list of trusted proxies only.
IpRange http_client_address(const IpRange& peer, const HttpRequestHead& head, const std::vector<IpRange>& trusted);

// The key of the per-address buckets: dotted decimal for IPv4; for IPv6 the
// /64 network, "{}:{}:{}:{}::/64" of its first four groups.
std::string rate_limit_client_key(const IpRange& client);

}  // namespace qh
