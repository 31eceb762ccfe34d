#pragma once
// An address range a proxy may send from (`mcp serve --trusted-proxy`).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

struct IpRange {
  bool v6 = false;
  // The address as written (host bits kept); IPv4 uses the first 4 bytes.
  std::array<uint8_t, 16> address{};
  uint8_t prefix_len = 0;  // 0-32 for IPv4, 0-128 for IPv6
  bool operator==(const IpRange&) const = default;
};

// One value, trimmed: an IPv4 address (four decimal octets, no leading
// zeros) or an IPv6 address (standard text forms, no zone, no brackets),
// optionally "/" and a decimal prefix length (an optional "+", leading zeros
// allowed). Errors: "{} is not an IP address or CIDR range" and "{} has a
// bad prefix length", naming the trimmed value.
Result<IpRange> parse_ip_or_cidr(std::string_view value);

// Whether the single address `address` (its family and bytes; its prefix
// length is not looked at) lies inside `range`: the same family and the
// same first prefix-length bits.
bool ip_range_contains(const IpRange& range, const IpRange& address);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address a.b.c.d
// with a full prefix; any other address unchanged.
IpRange ip_unmap_v4(const IpRange& address);

// The address in its usual text form (dotted decimal, or IPv6 compressed
// with lower-case digits), without a prefix length.
std::string ip_address_text(const IpRange& address);

}  // namespace qh
