/*
 * Parses trusted-proxy addresses and CIDR ranges into IpRange, tests whether a peer address lies
 * in a range, turns IPv4-mapped IPv6 peers into plain IPv4, and prints addresses. IPv4 is read by
 * a strict hand-written scanner and IPv6 by inet_pton; both store network-order bytes in the same
 * 16-byte array, with IPv4 in the first four. A mapped peer is IPv6 and so never matches an IPv4
 * range; ip_unmap_v4 turns it into IPv4 so that it can.
 */
#include "mcp_server/authz/ip_range.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/text.h"

namespace qh {

namespace {

// Four dotted decimal octets of 1-3 digits, no leading zero but a lone 0.
// How many bytes of the text they take, or nothing when no address starts
// the text.
std::optional<size_t> read_ipv4_prefix(std::string_view s, std::array<uint8_t, 16>& out) {
  size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    unsigned value = 0;
    while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9') value = value * 10 + (s[i++] - '0');
    const size_t digits = i - start;
    // "01" fails for its leading zero while a lone "0" passes; "999" fits in three digits but is
    // over 255.
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[static_cast<size_t>(octet)] = static_cast<uint8_t>(value);
  }
  // Returns how many bytes were consumed, not whether the text ended there, so rejecting trailing
  // text is up to the caller.
  return i;
}

}  // namespace

Result<IpRange> parse_ip_or_cidr(std::string_view value) {
  const std::string_view text = trim(value);
  // With no slash, find gives npos and substr takes the whole text as the address.
  const size_t slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  const auto not_an_address = [&] { return AppError(fmt::format("{} is not an IP address or CIDR range", text)); };

  IpRange range;
  if (auto used = read_ipv4_prefix(address, range.address)) {
    if (*used != address.size()) return not_an_address();
  } else {
    const std::string owned(address);
    unsigned char bytes[16];
    // A zone suffix such as "fe80::1%eth0" is refused before inet_pton is called; inet_pton itself
    // does not accept brackets.
    if (owned.find('%') != std::string::npos || ::inet_pton(AF_INET6, owned.c_str(), bytes) != 1) {
      return not_an_address();
    }
    std::memcpy(range.address.data(), bytes, sizeof bytes);
    range.v6 = true;
  }
  const unsigned max_prefix = range.v6 ? 128 : 32;
  // A bare address is a single-host range: /32 for IPv4 or /128 for IPv6.
  range.prefix_len = static_cast<uint8_t>(max_prefix);
  if (slash == std::string_view::npos) return range;

  // Which digit strings count as a number is left to parse_u64_decimal; only the upper bound for
  // the family is checked here.
  const auto prefix = parse_u64_decimal(text.substr(slash + 1));
  if (!prefix || *prefix > max_prefix) return AppError(fmt::format("{} has a bad prefix length", text));
  range.prefix_len = static_cast<uint8_t>(*prefix);
  return range;
}

bool ip_range_contains(const IpRange& range, const IpRange& address) {
  if (range.v6 != address.v6) return false;
  // Clamped so that a prefix_len larger than the family's width cannot make the compare read past
  // its bytes.
  const unsigned bits = std::min<unsigned>(range.prefix_len, range.v6 ? 128 : 32);
  const unsigned whole = bits / 8;
  if (std::memcmp(range.address.data(), address.address.data(), whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (range.address[whole] & mask) == (address.address[whole] & mask);
}

IpRange ip_unmap_v4(const IpRange& address) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // Only addresses whose first ten bytes are zero and next two are 0xFF are unmapped; the prefix
  // length of the input is not carried over.
  if (!address.v6 || std::memcmp(address.address.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) return address;
  IpRange v4;
  // v4's other bytes stay zero from its initializer, so it compares equal to the same address
  // parsed from dotted text.
  std::memcpy(v4.address.data(), address.address.data() + 12, 4);
  v4.prefix_len = 32;
  return v4;
}

std::string ip_address_text(const IpRange& address) {
  char text[INET6_ADDRSTRLEN] = {};
  // Gives an empty string when inet_ntop fails; the buffer is sized for the longest IPv6 text.
  if (::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.address.data(), text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace qh
