/*
 * Works out which address a request is counted and logged under. The peer address is read first,
 * with IPv4-mapped IPv6 unmapped. When the peer lies in a trusted range, the `X-Forwarded-For`
 * values are joined and walked from the right, skipping trusted proxies, and the first address
 * outside them is the client. A malformed entry or an address range falls back to the peer, and so
 * does a list made only of trusted proxies. The rate-limit key then groups IPv6 clients by their
 * /64 network so that one host cannot get fresh buckets by changing its low bits.
 */
#include "mcp_server/http/client_address.h"

#include <fmt/format.h>

#include "core/text.h"
#include "logging/log_macros.h"
#include "mcp_server/http/request_head.h"

namespace qh {

namespace {

// A linear scan over the ranges. With an empty trusted list nothing matches, so the peer is always
// the client and `X-Forwarded-For` is never read.
bool client_address_trusted(const IpRange& address, const std::vector<IpRange>& trusted) {
  for (const auto& range : trusted) {
    if (ip_range_contains(range, address)) return true;
  }
  return false;
}

}  // namespace

IpRange http_peer_address(const SocketAddress& peer) {
  IpRange ip;
  ip.v6 = peer.v6();
  ip.address = peer.address;
  // A full-length prefix makes the range one host, which is what `ip_range_contains` is asked
  // about later.
  ip.prefix_len = ip.v6 ? 128 : 32;
  return ip_unmap_v4(ip);
}

IpRange http_client_address(const IpRange& peer_given, const HttpRequestHead& head, const std::vector<IpRange>& trusted) {
  // Unmapping first lets an IPv4-mapped peer match IPv4 trusted ranges.
  const IpRange peer = ip_unmap_v4(peer_given);
  if (!client_address_trusted(peer, trusted)) return peer;
  std::string joined;
  bool any = false;
  for (const auto& h : head.headers) {
    if (h.name != "x-forwarded-for") continue;
    // Several headers are joined with commas into one list in arrival order, so their last entry
    // is still the nearest hop.
    if (any) joined.push_back(',');
    joined += h.value;
    any = true;
  }
  if (!any) return peer;
  std::string_view rest = joined;
  while (true) {
    const size_t comma = rest.rfind(',');
    const std::string_view entry = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    // A single address: a range's "/" is not an address.
    auto parsed = entry.find('/') == std::string_view::npos
                      ? parse_ip_or_cidr(entry)
                      : Result<IpRange>(AppError("an address range is not a client address"));
    if (!parsed.ok()) {
      QH_LOG_DEBUG("X-Forwarded-For entry not used, client stays the peer {}: {}", ip_address_text(peer),
                   parsed.error().to_string());
      return peer;
    }
    const IpRange address = ip_unmap_v4(parsed.value());
    if (!client_address_trusted(address, trusted)) return address;
    // Every entry was a trusted proxy, so no client address remains beyond the peer.
    if (comma == std::string_view::npos) return peer;
    rest = rest.substr(0, comma);
  }
}

std::string rate_limit_client_key(const IpRange& client) {
  if (!client.v6) return ip_address_text(client);
  const auto& a = client.address;
  // Each group joins two bytes big-endian, so bytes 0x20 and 0x01 give 0x2001. `{:x}` prints it
  // without leading zeros, for example "2001:db8:0:0::/64".
  auto group = [&a](size_t i) { return (static_cast<unsigned>(a[2 * i]) << 8) | a[2 * i + 1]; };
  return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", group(0), group(1), group(2), group(3));
}

}  // namespace qh
