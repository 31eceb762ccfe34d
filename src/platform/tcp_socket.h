#pragma once
// TCP listening sockets and their addresses: resolving a "host:port" text,
// listening on one resolved address, accepting with close-on-exec, and the
// local and peer addresses of a socket.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qh {

// An IPv4 or IPv6 socket address.
struct TcpAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  bool v6() const { return storage.ss_family == AF_INET6; }
  // The address bytes: 4 for IPv4, 16 for IPv6 (the rest zero).
  std::array<uint8_t, 16> address_bytes() const;
  uint16_t port() const;
  // 127.0.0.0/8 or ::1 (an IPv4-mapped loopback counts too).
  bool loopback() const;
  // "127.0.0.1:8090" or "[::1]:8090".
  std::string text() const;
};

// The stream addresses of "host:port" (an IPv6 host in brackets, "[::1]:8090"),
// host names looked up. Errors: "{} is not host:port" for a text without a
// port, the resolver's message otherwise.
Result<std::vector<TcpAddress>> tcp_resolve(std::string_view host_port);

// A close-on-exec stream socket of the address's family, address reuse on,
// bound to `address` and listening with `backlog`. The caller owns the
// descriptors handed back here.
Result<int> tcp_listen(const TcpAddress& address, int backlog);

// One accepted connection (close-on-exec) and its peer's address.
struct AcceptedSocket {
  int socket = -1;
  TcpAddress peer;
};
Result<AcceptedSocket> tcp_accept(int listener);

Result<TcpAddress> socket_local_address(int fd);

// A connected socket to `address`, for clients in this process (tests).
Result<int> tcp_connect(const TcpAddress& address);

}  // namespace qh
