#pragma once
// IP socket addresses: the one address type of the program's TCP servers and
// clients (an address, its IPv6 zone and a port), its text forms, the
// conversions to and from the system's socket address structures, resolving
// "host:port", and the one loopback test.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/unique_fd.h"

namespace qh {

// An IP address with a port, as typed: IPv4 "127.0.0.1:8090" or IPv6
// "[::1]:8090" (with an optional numeric zone, "[fe80::1%2]:80").
struct SocketAddress {
  enum class Family : uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<uint8_t, 16> address{};  // the first four bytes for IPv4
  uint32_t scope_id = 0;              // IPv6 zone
  uint16_t port = 0;

  bool v6() const { return family == Family::V6; }
  // The standard text form: "127.0.0.1:8090", "[::1]:8090", "[fe80::1%2]:80".
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Whether an address is a loopback address: IPv4 127.0.0.0/8, or IPv6 ::1
// exactly. `address` holds IPv4 in its first four bytes. Every loopback rule
// of the program (a URL's host, a server's bind address) asks this one.
bool ip_is_loopback(bool v6, const std::array<uint8_t, 16>& address);

// Reads the standard text forms only: no host names, the port required and
// at most 65535. Fails with "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

// The stream addresses of "host:port" (an IPv6 host in brackets, "[::1]:8090"),
// host names looked up. Errors: "{} is not host:port" for a text without a
// host or a port, the resolver's message otherwise.
Result<std::vector<SocketAddress>> resolve_socket_addresses(std::string_view host_port);

// The address as the system's socket calls take it; returns its length.
socklen_t socket_address_to_native(const SocketAddress& address, sockaddr_storage& out);

// The address in a system socket address; nothing for a family other than
// IPv4 and IPv6 (a Unix socket's peer, say).
std::optional<SocketAddress> socket_address_from_native(const sockaddr_storage& native, socklen_t length);

// The address a socket is bound to; a socket of another family fails with
// EAFNOSUPPORT.
Result<SocketAddress> socket_local_address(int fd);

// A TCP connection to the address, made without blocking and waited for at
// most `limit` (then ETIMEDOUT); the socket handed back blocks.
Result<UniqueFd> tcp_connect_within(const SocketAddress& address, std::chrono::milliseconds limit);

}  // namespace qh
