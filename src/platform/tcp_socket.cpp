/*
 * Turns "host:port" text into IPv4 or IPv6 socket addresses with getaddrinfo, then opens, binds,
 * accepts and connects close-on-exec TCP sockets with them. TcpAddress keeps the raw
 * sockaddr_storage and its length as the system filled them, and its accessors choose the IPv4 or
 * IPv6 layout from the stored family. Each function that opens a descriptor closes it again if a
 * later step fails, so an error leaves nothing open.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qh {

std::array<uint8_t, 16> TcpAddress::address_bytes() const {
  std::array<uint8_t, 16> out{};
  // The family picks the layout. IPv4 copies its 4 bytes to the front of the array and leaves the
  // other 12 zero, which loopback relies on.
  if (v6()) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::memcpy(out.data(), &in6->sin6_addr, 16);
  } else {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
    std::memcpy(out.data(), &in4->sin_addr, 4);
  }
  return out;
}

uint16_t TcpAddress::port() const {
  if (v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

bool TcpAddress::loopback() const {
  const auto bytes = address_bytes();
  if (!v6()) return bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (bytes == kLoopback6) return true;
  const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                      bytes[10] == 0xff && bytes[11] == 0xff;
  return mapped && bytes[12] == 127;
}

std::string TcpAddress::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  const auto bytes = address_bytes();
  ::inet_ntop(v6() ? AF_INET6 : AF_INET, bytes.data(), host, sizeof host);
  // The brackets keep the colons of an IPv6 address apart from the port's colon.
  if (v6()) return "[" + std::string(host) + "]:" + std::to_string(port());
  return std::string(host) + ":" + std::to_string(port());
}

Result<std::vector<TcpAddress>> tcp_resolve(std::string_view host_port) {
  std::string host;
  std::string port;
  // For "[::1]:8090", close is 4, so host is "::1" (from 1, length 3) and port is "8090" (from 6).
  // The bracket must be followed directly by a colon.
  if (host_port.starts_with('[')) {
    const size_t close = host_port.find(']');
    if (close == std::string_view::npos || close + 1 >= host_port.size() || host_port[close + 1] != ':') {
      return AppError(std::string(host_port) + " is not host:port");
    }
    host = host_port.substr(1, close - 1);
    port = host_port.substr(close + 2);
  } else {
    // The last colon splits the text, so "localhost:8090" gives host "localhost" and port "8090".
    const size_t colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return AppError(std::string(host_port) + " is not host:port");
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  // Texts such as ":80", "host:" and "[]:80" end up here with an empty half.
  if (host.empty() || port.empty()) return AppError(std::string(host_port) + " is not host:port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno rather than in a resolver code.
    if (rc == EAI_SYSTEM) return AppError::from_errno(errno);
    return AppError(::gai_strerror(rc));
  }
  std::vector<TcpAddress> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Entries of any other family are dropped, so the list can come back empty without an error.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    TcpAddress address;
    std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    out.push_back(address);
  }
  ::freeaddrinfo(found);
  return out;
}

Result<int> tcp_listen(const TcpAddress& address, int backlog) {
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return AppError::from_errno(errno);
  const int on = 1;
  // Address reuse lets a restarted listener bind a port whose old connections are still in
  // TIME_WAIT. The first of the three calls to fail stops the chain.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
      ::listen(fd, backlog) != 0) {
    const int err = errno;
    ::close(fd);
    return AppError::from_errno(err);
  }
  return fd;
}

Result<AcceptedSocket> tcp_accept(int listener) {
  AcceptedSocket accepted;
  // The length goes in as the room available and comes back as the size the peer's address
  // actually took.
  accepted.peer.length = sizeof accepted.peer.storage;
  const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&accepted.peer.storage), &accepted.peer.length,
                           SOCK_CLOEXEC);
  if (fd < 0) return AppError::from_errno(errno);
  const auto family = accepted.peer.storage.ss_family;
  // Only IPv4 and IPv6 peers fit TcpAddress. Any other connection is closed and reported as
  // EAFNOSUPPORT.
  if (family != AF_INET && family != AF_INET6) {
    ::close(fd);
    return AppError::from_errno(EAFNOSUPPORT);
  }
  accepted.socket = fd;
  return accepted;
}

Result<TcpAddress> socket_local_address(int fd) {
  TcpAddress address;
  address.length = sizeof address.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) {
    return AppError::from_errno(errno);
  }
  return address;
}

Result<int> tcp_connect(const TcpAddress& address) {
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return AppError::from_errno(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    const int err = errno;
    ::close(fd);
    return AppError::from_errno(err);
  }
  return fd;
}

}  // namespace qh
