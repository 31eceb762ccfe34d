#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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

  // The standard text form: "127.0.0.1:8090", "[::1]:8090", "[fe80::1%2]:80".
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Reads the standard text forms only: no host names, the port required and
// at most 65535. Fails with "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

// A TCP connection to the address, made without blocking and waited for at
// most `limit` (then ETIMEDOUT); the socket handed back blocks.
Result<UniqueFd> tcp_connect_within(const SocketAddress& address, std::chrono::milliseconds limit);

}  // namespace qh
